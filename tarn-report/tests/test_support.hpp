// Helpers shared by the report tests: fresh temporary folders, whole files,
// and running a program with an argument list (never through a shell).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarn_report::testing {

// A new, empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Runs `arguments[0]` with the arguments and the output streams sent to
// `log`; its exit status, or none when it could not start, was killed by a
// signal or ran past `timeout` (it is killed then).
[[nodiscard]] std::optional<int> run_program(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& log, std::chrono::seconds timeout);

}  // namespace tarn_report::testing
