// Helpers shared by the report and command tests: fresh temporary folders,
// whole files, and running a program with an argument list (never through
// a shell), optionally under resource limits.
#pragma once

#include <chrono>
#include <cstdint>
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

// The names in `folder`, sorted; none when it does not exist.
[[nodiscard]] std::vector<std::string> names_in(const std::filesystem::path& folder);

// Runs `arguments[0]` with the arguments and the output streams sent to
// `log`; its exit status, or none when it could not start, was killed by a
// signal or ran past `timeout` (it is killed then).
[[nodiscard]] std::optional<int> run_program(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& log, std::chrono::seconds timeout);

// Limits the program runs under, set in the child before it starts (they
// hold across its own restarts, as limits do across exec).
struct ProgramLimits {
  // RLIMIT_FSIZE: bytes a file may grow to. SIGXFSZ is ignored in the
  // child, so a write past the limit fails with EFBIG ("File too large")
  // instead of ending the program.
  std::optional<std::uint64_t> file_size;
  // RLIMIT_AS: bytes of address space, so that allocations past it fail.
  std::optional<std::uint64_t> address_space;
};

struct ProgramOptions {
  ProgramLimits limits;
  std::chrono::seconds timeout{600};
};

struct ProgramRun {
  bool started = false;       // the program could be started
  std::optional<int> status;  // the exit status; none when it did not exit by itself
  int signal = 0;             // the signal that ended it, if one did
  bool timed_out = false;     // it ran past the timeout and was killed
  std::string out;            // what it wrote on stdout
  std::string err;            // what it wrote on stderr
};

// Runs `arguments[0]` with the arguments, stdin from /dev/null and the
// output streams kept apart (neither is a terminal).
[[nodiscard]] ProgramRun run_program(const std::vector<std::string>& arguments, const ProgramOptions& options = {});

}  // namespace tarn_report::testing
