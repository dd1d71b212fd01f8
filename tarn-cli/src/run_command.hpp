// A command's run, guarded: what the command does not turn into an error
// value itself (running out of memory, an internal stop) still ends in one
// line on stderr and status 1, and a failure leaves the command's output
// folder as it was found (FolderContents).
#pragma once

#include <filesystem>
#include <functional>

namespace tarn_cli {

// Runs `command`, whose files go into `out`, and returns its exit status.
// A status other than 0 and kExitRegression (a regression found is a
// result: its files stay) takes back every file the command put into
// `out`, and the folders it made. Running out of memory reads
// "tarn: out of memory while {step}", the step as tarn_cli::failed_step()
// names it.
[[nodiscard]] int run_command(const std::filesystem::path& out, const std::function<int()>& command);

}  // namespace tarn_cli
