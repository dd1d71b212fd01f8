/*
 * Runs the demo as a child process and judges it by its exit status and the files it leaves. Each
 * test has a temporary folder of its own, with the reports in a subfolder and the log beside it,
 * so the log is never taken for a report. The status is asserted before a report is opened, and a
 * failure there prints the log. Refused command lines are checked by their exit status alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "test_support.hpp"
#include "xml_document.hpp"

namespace {

using nlohmann::json;
using tarn_report::testing::read_file;
using tarn_report::testing::TemporaryFolder;

TEST(Demo, WritesEveryReportReadably) {
  const TemporaryFolder folder;
  const auto out = folder.path() / "reports";
  const auto status = tarn_report::testing::run_program({TARN_REPORT_DEMO, "--out", out.string(), "--layers", "4"},
                                                        folder.path() / "demo.log", std::chrono::seconds(300));
  ASSERT_EQ(status, 0) << read_file(folder.path() / "demo.log");

  const auto trace = json::parse(read_file(out / "trace.json"));
  // A set of names, so two tiles that shared a track name would show as fewer than 1472 tracks.
  std::set<std::string> tracks;
  std::size_t slices = 0;
  for (const auto& event : trace.at("traceEvents")) {
    if (event.at("name") == "thread_name") tracks.insert(event.at("args").at("name").get<std::string>());
    if (event.at("ph") == "X") ++slices;
  }
  EXPECT_EQ(tracks.size(), 1472u);
  // Six slices for each tile in each of the four layers asked for, 35 328 in all.
  EXPECT_EQ(slices, 1472u * 4u * 6u);
  EXPECT_EQ(trace.at("otherData").at("unplaced_samples"), 0u);

  EXPECT_NE(read_file(out / "summary.txt").find("GEMM"), std::string::npos);
  EXPECT_THAT(read_file(out / "summary.csv"), ::testing::StartsWith("kind,operation,kernel,count,"));
  EXPECT_EQ(json::parse(read_file(out / "memory.json")).at("tiles").size(), 1472u);
  EXPECT_THAT(read_file(out / "card-tiles.csv"), ::testing::StartsWith("logical_tile,physical_tile,"));
  EXPECT_TRUE(tarn_report::testing::XmlDocument(read_file(out / "card.svg")).well_formed());
  std::size_t tile_maps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("tile-")) continue;
    ++tile_maps;
    EXPECT_TRUE(tarn_report::testing::XmlDocument(read_file(entry.path())).well_formed()) << name;
  }
  // The count also shows that the loop above has checked a map at all, as it would pass over a
  // folder without one.
  EXPECT_EQ(tile_maps, 1u);
}

TEST(Demo, WritesTheBinaryTraceWhenItsNameSaysSo) {
  const TemporaryFolder folder;
  const auto out = folder.path() / "reports";
  const auto status = tarn_report::testing::run_program(
      {TARN_REPORT_DEMO, "--out", out.string(), "--layers", "1", "--trace", "card.pftrace"}, folder.path() / "demo.log",
      std::chrono::seconds(300));
  ASSERT_EQ(status, 0) << read_file(folder.path() / "demo.log");
  // The name given replaces the default one; the JSON trace is not written beside it.
  EXPECT_FALSE(std::filesystem::exists(out / "trace.json"));
  const auto trace = read_file(out / "card.pftrace");
  ASSERT_FALSE(trace.empty());
  // In the protobuf encoding 0x0A is the tag of field 1 with a length-delimited value: 1 * 8 + 2 =
  // 10.
  EXPECT_EQ(trace[0], '\x0A');  // a Trace's first packet
}

TEST(Demo, RefusesBadArguments) {
  const TemporaryFolder folder;
  // The first list is spelled out as a vector because the type of the whole range is deduced from
  // it; the bare braces after it could not supply one. Every list has at least two entries, which
  // the failure message relies on.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{TARN_REPORT_DEMO, "--layers", "0"},
                                                    {TARN_REPORT_DEMO, "--clock", "-5"},
                                                    {TARN_REPORT_DEMO, "--layers"},
                                                    {TARN_REPORT_DEMO, "--what"},
                                                    {TARN_REPORT_DEMO, "--trace", "../outside.json"},
                                                    {TARN_REPORT_DEMO, "--trace", ""}}) {
    EXPECT_EQ(tarn_report::testing::run_program(arguments, folder.path() / "log", std::chrono::seconds(60)), 2)
        << arguments[1];
  }
}

}  // namespace
