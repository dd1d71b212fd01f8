// `tarn demo` then `tarn report` end to end on the whole synthetic card:
// every report is written and readable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tarn/report/testing/test_support.hpp"
#include "tarn/report/testing/xml_document.hpp"

namespace {

using nlohmann::json;
using tarn_report::testing::read_file;
using tarn_report::testing::TemporaryFolder;

// Runs `tarn demo` with `layers` and then `tarn report` on its capture into
// folder/reports.
void demo_and_report(const TemporaryFolder& folder, const std::string& layers) {
  // Both runs are given the same log, and its text is added to the failure message, so a failing
  // command shows what it printed. An ASSERT returns from this helper only, so the report is not
  // started when the demo has failed.
  const auto log = folder.path() / "tarn.log";
  ASSERT_EQ(tarn_report::testing::run_program(
                {TARN_COMMAND, "demo", "--out", (folder.path() / "run").string(), "--layers", layers}, log,
                std::chrono::seconds(300)),
            0)
      << read_file(log);
  ASSERT_EQ(
      tarn_report::testing::run_program({TARN_COMMAND, "report", (folder.path() / "run" / "capture.jsonl").string(),
                                         "--out", (folder.path() / "reports").string()},
                                        log, std::chrono::seconds(300)),
      0)
      << read_file(log);
}

// No --tiles is passed, so the demo makes its default card of 1472 tiles, the number that the
// counts below are built on.
TEST(Demo, ItsReportsAreEveryReportReadable) {
  const TemporaryFolder folder;
  demo_and_report(folder, "4");
  const auto out = folder.path() / "reports";

  const auto trace = json::parse(read_file(out / "trace.json"));
  // A set, so a track name used twice would count once and the total would fall short of 1472: the
  // names must also be distinct.
  std::set<std::string> tracks;
  std::size_t slices = 0;
  for (const auto& event : trace.at("traceEvents")) {
    if (event.at("name") == "thread_name") tracks.insert(event.at("args").at("name").get<std::string>());
    if (event.at("ph") == "X") ++slices;
  }
  EXPECT_EQ(tracks.size(), 1472u);
  // 1472 tiles with 4 layers of 6 steps give 35328 slices. The 12 layers of the next test give
  // 105984.
  EXPECT_EQ(slices, 1472u * 4u * 6u);
  EXPECT_EQ(trace.at("otherData").at("unplaced_samples"), 0u);

  EXPECT_NE(read_file(out / "summary.txt").find("GEMM"), std::string::npos);
  EXPECT_THAT(read_file(out / "summary.csv"), ::testing::StartsWith("kind,operation,kernel,count,"));
  EXPECT_EQ(json::parse(read_file(out / "memory.json")).at("tiles").size(), 1472u);
  EXPECT_THAT(read_file(out / "card-tiles.csv"), ::testing::StartsWith("logical_tile,physical_tile,"));
  EXPECT_TRUE(tarn_report::testing::XmlDocument(read_file(out / "card.svg")).well_formed());
  EXPECT_TRUE(tarn_report::testing::XmlDocument(read_file(out / "card-wait.svg")).well_formed());
  EXPECT_THAT(read_file(out / "attribution.csv"), ::testing::StartsWith("tile,"));
  // The whole card's page stays small enough to open at once.
  const std::string page = read_file(out / "index.html");
  EXPECT_LT(page.size(), 2'000'000u);
  const tarn_report::testing::HtmlDocument document(page);
  EXPECT_GT(document.rows("kernels"), 0u);
  EXPECT_GT(document.rows("syncs"), 0u);
  // Each tile's rectangle carries a title starting "tile ", and the page holds two drawings of the
  // card, hence twice 1472, or 2944.
  EXPECT_EQ(document.select("//svg//rect/title[starts-with(., 'tile ')]").size(), 2u * 1472u);
  std::size_t tile_maps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    const auto name = entry.path().filename().string();
    // The name must start with "tile-", which leaves out card-tiles.csv and opportunity-tiles.csv.
    // With no --tile given, a single tile map is expected.
    if (!name.starts_with("tile-")) continue;
    ++tile_maps;
    EXPECT_TRUE(tarn_report::testing::XmlDocument(read_file(entry.path())).well_formed()) << name;
  }
  EXPECT_EQ(tile_maps, 1u);
}

// 1472 tiles x 12 layers x 6 steps is past the JSON trace's limit.
TEST(Demo, ACardSizedRunGetsTheBinaryTrace) {
  const TemporaryFolder folder;
  demo_and_report(folder, "12");
  const auto out = folder.path() / "reports";
  // No --trace-format is passed, so the command itself has to choose by the run's size, and it
  // must write the binary trace instead of the JSON one, not beside it.
  EXPECT_FALSE(std::filesystem::exists(out / "trace.json"));
  const auto trace = read_file(out / "trace.pftrace");
  // An empty file has to stop the test here, since the next line reads its first byte. That byte
  // is a protobuf tag: field 1 with wire type 2 gives 1 x 8 + 2 = 10, or 0x0A.
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0], '\x0A');  // a Trace's first packet
}

}  // namespace
