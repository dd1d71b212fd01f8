// The command's failures that no input causes: a file that cannot be
// written to the end, and memory that runs out. Each ends in one line on
// stderr and status 1 (never a signal), and leaves the output folder as it
// was: no file under a temporary name, and none of those the command had
// finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarn/report/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tarn_report::testing::names_in;
using tarn_report::testing::ProgramLimits;
using tarn_report::testing::ProgramRun;
using tarn_report::testing::TemporaryFolder;

const fs::path kSmall = fs::path(TARN_CAPTURE_DATA) / "small";

ProgramRun tarn(const std::vector<std::string>& arguments, const ProgramLimits& limits) {
  std::vector<std::string> command{TARN_COMMAND};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return tarn_report::testing::run_program(command, {.limits = limits});
}

// Status 1 and one line starting "tarn: " that holds `text`.
void expect_one_failure_line(const ProgramRun& run, const std::string& text) {
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(run.err.starts_with("tarn: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
}

TEST(Failures, AWriteThatFailsMidwayGivesTheSystemsReasonAndLeavesNothing) {
  struct Case {
    std::string what;
    std::vector<std::string> arguments;  // "OUT" stands for the output folder
    std::optional<std::uint64_t> file_size;
    std::string full_device_name;  // an entry of the output folder linked to /dev/full beforehand, if any
    std::string reason;
  };
  const std::string capture = (kSmall / "capture.jsonl").string();
  const std::vector<Case> cases = {
      // The host result, the capture's first file, stops at 100 bytes.
      {"demo, file size", {"demo", "--out", "OUT", "--tiles", "3", "--layers", "1"}, 100, "", "File too large"},
      // The trace stops; on the other thread memory.json and card-tiles.csv
      // fit and are finished before card.svg stops: taken back too.
      {"report, file size", {"report", capture, "--out", "OUT"}, 12000, "", "File too large"},
      {"demo, full device",
       {"demo", "--out", "OUT", "--tiles", "3", "--layers", "1"},
       std::nullopt,
       "host-result.bin",
       "No space left on device"},
      {"report, full device",
       {"report", capture, "--out", "OUT"},
       std::nullopt,
       "trace.json",
       "No space left on device"},
      // The page, written last once both families are done: every report
      // before it is taken back.
      {"report page, full device",
       {"report", capture, "--out", "OUT"},
       std::nullopt,
       "index.html",
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.full_device_name.empty() && !fs::exists("/dev/full")) continue;
    const TemporaryFolder folder;
    const fs::path out = folder.path() / "out";
    fs::create_directory(out);
    if (!c.full_device_name.empty()) fs::create_symlink("/dev/full", out / c.full_device_name);
    const auto before = names_in(out);
    auto arguments = c.arguments;
    std::replace(arguments.begin(), arguments.end(), std::string("OUT"), out.string());

    const auto run = tarn(arguments, {.file_size = c.file_size});
    expect_one_failure_line(run, ": " + c.reason + "\n");
    EXPECT_EQ(names_in(out), before);
  }
}

// The full card needs about 1.1 GB; a few hundred MB of address space runs
// out while the program is built. The limit holds across the command's
// restart of itself with huge pages, as limits do across exec.
TEST(Failures, RunningOutOfMemoryNamesTheStepAndLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not start under an address space limit";
#endif
  const TemporaryFolder folder;
  const fs::path out = folder.path() / "run";
  const auto run =
      tarn({"demo", "--out", out.string(), "--layers", "167"}, {.address_space = std::uint64_t{400} << 20});
  expect_one_failure_line(run, "tarn: out of memory while ");
  EXPECT_FALSE(run.err.starts_with("tarn: out of memory while starting")) << "no step named";
  EXPECT_FALSE(fs::exists(out)) << "a folder the command made is taken back";
  EXPECT_TRUE(names_in(folder.path()).empty());
}

}  // namespace
