// `tarn whatif` end to end on the demo's captures: a change predicted and
// checked against a run made with the matching --slow; changes that cannot
// be read or that the run does not have, each one line naming its option;
// runs that cannot be compared; usage errors; and the line of `tarn
// report`'s headline that names what would help most.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tarn/report/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;

using tarn_report::testing::names_in;
using tarn_report::testing::read_file;
using Outcome = tarn_report::testing::ProgramRun;

Outcome tarn(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TARN_COMMAND);
  return tarn_report::testing::run_program(arguments);
}

// A run whose GeLUs are twice as slow as they could be, the same run with
// them as they are and its GEMMs twice as fast, and a run on fewer tiles.
class WhatIfOfDemoCaptures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new tarn_report::testing::TemporaryFolder;
    const auto demo = [](const std::string& name, std::vector<std::string> flags) {
      std::vector<std::string> arguments{"demo", "--out", (folder_->path() / name).string(), "--layers", "8"};
      arguments.insert(arguments.end(), flags.begin(), flags.end());
      const Outcome run = tarn(arguments);
      ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    };
    demo("run", {"--tiles", "128", "--slow", "gelu_c16_to_a8:2"});
    demo("new", {"--tiles", "128", "--slow", "gemm_f32_accumulate:0.5"});
    demo("small", {"--tiles", "64"});
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static std::string capture(const std::string& name) { return (folder_->path() / name / "capture.jsonl").string(); }
  [[nodiscard]] fs::path out(const std::string& name) const { return scratch_.path() / name; }

  static tarn_report::testing::TemporaryFolder* folder_;
  tarn_report::testing::TemporaryFolder scratch_;
};

tarn_report::testing::TemporaryFolder* WhatIfOfDemoCaptures::folder_ = nullptr;

// Every compute step twice as fast is the run with its GeLUs back as they
// are and its GEMMs halved: predicted within 0.1 % of the run measured so.
TEST_F(WhatIfOfDemoCaptures, PredictsTheRunMadeWithTheMatchingSlowdown) {
  const Outcome run = tarn({"whatif", capture("run"), "--change", "kind=compute:1/2", "--against", capture("new"),
                            "--out", out("w").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(names_in(out("w")), (std::vector<std::string>{"whatif.json", "whatif.txt"}));
  EXPECT_TRUE(run.out.starts_with("Wrote:\n  " + (out("w") / "whatif.txt").string() + "\n")) << run.out;
  EXPECT_NE(run.out.find("\nThe model fits: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nMeasured after the change: "), std::string::npos) << run.out;

  const auto document = nlohmann::json::parse(read_file(out("w") / "whatif.json"));
  std::set<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"format", "version", "clock_hz", "changes", "measured_run_cycles",
                                         "replayed_run_cycles", "predicted_run_cycles", "saving_cycles", "residual",
                                         "gating_changes", "tiles", "syncs", "critical_path", "against"}));
  EXPECT_EQ(document.at("format"), "tarn-whatif");
  EXPECT_EQ(document.at("changes"), nlohmann::json::array({"kind=compute:1/2"}));
  EXPECT_EQ(document.at("residual").at("fits"), true);
  EXPECT_EQ(document.at("tiles").size(), 128u);
  const auto& against = document.at("against");
  const double measured = against.at("new_run_cycles").get<double>();
  const double predicted = document.at("predicted_run_cycles").get<double>();
  EXPECT_LT(predicted, document.at("measured_run_cycles").get<double>() * 0.7);
  EXPECT_LE(std::abs(predicted - measured), 0.001 * measured) << predicted << " against " << measured;
  EXPECT_EQ(against.at("tiles").size(), 128u);
  EXPECT_EQ(against.at("syncs").size(), document.at("syncs").size());
  EXPECT_EQ(against.at("unmatched_new_syncs"), 0);
  for (const auto& sync : against.at("syncs")) EXPECT_EQ(sync.at("gating_as_predicted"), true) << sync;
}

// Each fault is one line on stderr that names what is at fault, status 1,
// and the output folder is left as it was found.
TEST_F(WhatIfOfDemoCaptures, RefusalsAreOneLineEachAndLeaveNothing) {
  const std::string missing = (scratch_.path() / "missing.jsonl").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{capture("run"), "--change", "gemm:x"},
       "--change gemm:x: factor \"x\" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2"},
      {{capture("run"), "--change", "gemm_f32_accumulate:65"},
       "--change gemm_f32_accumulate:65: factor 65 is not "
       "from 0 to 64"},
      {{capture("run"), "--change", "gemm_f32_accumulate:2@7-3"},
       "--change gemm_f32_accumulate:2@7-3: tiles 7-3 run "
       "backwards"},
      {{capture("run"), "--change", "kind=synchronisation:0.5"},
       "--change kind=synchronisation:0.5: synchronisation waits are what the replay works out; they cannot be "
       "changed"},
      // Read, but the run does not have it: named after the capture is read.
      {{capture("run"), "--change", "gemm_f32_accumulate:0.5", "--change", "k_conv:2"},
       "--change k_conv:2: no step has kernel \"k_conv\""},
      {{capture("run"), "--change", "128=median"}, "--change 128=median: tile 128 is past the card's 128 tiles"},
      {{capture("run"), "--change", "gemm_f32_accumulate:0.5", "--against", capture("small")},
       "captures differ in tile count: " + capture("run") + " has 128 tiles, " + capture("small") + " has 64"},
      {{missing, "--change", "gemm_f32_accumulate:0.5"}, missing + ": could not open it: No such file or directory"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> command{"whatif"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {"--out", out("w").string()});
    const Outcome run = tarn(command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tarn: " + message + "\n");
    EXPECT_FALSE(fs::exists(out("w")));
  }
}

TEST(CliWhatIf, UsageErrors) {
  const Outcome help = tarn({"whatif", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 on success, 1 when a change cannot be read"), std::string::npos);
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"whatif"},
                                                    {"whatif", "a", "--out", "d"},
                                                    {"whatif", "--change", "g:2", "--out", "d"},
                                                    {"whatif", "a", "--change", "g:2"},
                                                    {"whatif", "a", "b", "--change", "g:2", "--out", "d"},
                                                    {"whatif", "a", "--change", "--out", "d"},
                                                    {"whatif", "a", "--change", "g:2", "--out", "d", "--against"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Outcome run = tarn(arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(run.err.starts_with("tarn: ")) << run.err;
    EXPECT_FALSE(fs::exists("d"));
  }
}

// The headline's last line names the top opportunity, its change and the
// file that holds it; the change replays it.
TEST_F(WhatIfOfDemoCaptures, TheReportsHeadlineNamesWhatWouldHelpMost) {
  const Outcome report = tarn({"report", capture("run"), "--out", out("r").string()});
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string csv = (out("r") / "opportunities.csv").string();
  const std::string line = "What would help most: every compute step twice as fast saves ";
  const auto at = report.out.rfind('\n', report.out.size() - 2);
  const std::string last = report.out.substr(at + 1);
  EXPECT_TRUE(last.starts_with(line)) << report.out;
  EXPECT_TRUE(last.ends_with(": --change kind=compute:1/2 (" + csv + ")\n")) << last;
  const std::string rows = read_file(csv);
  EXPECT_TRUE(
      rows.starts_with("scope,kind,operation,kernel,steps,card_cycles,tenth_faster_saving_cycles,"
                       "twice_faster_saving_cycles,balanced_saving_cycles,best_saving_cycles,"
                       "best_saving_share,best_change\nkind,Compute,,,kind=compute,"))
      << rows;
  EXPECT_NE(read_file(out("r") / "index.html").find("<h2>What would help most</h2>"), std::string::npos);
}

}  // namespace
