#include "run_command.hpp"

#include <cctype>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

#include "exit_status.hpp"
#include "folder_contents.hpp"
#include "progress.hpp"

namespace tarn_cli {
namespace {

// "Writing the capture" as it goes after "while": "writing the capture".
std::string step_text() {
  std::string step = failed_step();
  if (step.empty()) return "starting";
  step[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(step[0])));
  return step;
}

}  // namespace

int run_command(const std::filesystem::path& out, const std::function<int()>& command) {
  const FolderContents before(out);
  int status = kExitFailure;
  try {
    status = command();
  } catch (const std::bad_alloc&) {
    std::cerr << "tarn: out of memory while " << step_text() << '\n';
  } catch (const std::length_error&) {
    // A list or text asked for more than it can hold: the same shortage.
    std::cerr << "tarn: out of memory while " << step_text() << '\n';
  } catch (const std::exception& error) {
    std::cerr << "tarn: " << step_text() << ": " << error.what() << '\n';
  }
  if (status != 0 && status != kExitRegression) before.restore();
  return status;
}

}  // namespace tarn_cli
