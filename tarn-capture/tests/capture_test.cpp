// Captures through the public calls: written and read back field for
// field, as text in memory, with texts that need escaping, keys in any
// order, and what the writer refuses.
#include "tarn/capture/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "capture_fixtures.hpp"
#include "tarn/runtime/card_layout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn_capture::tests;
using namespace tarn_compiler;
using tarn_capture::Capture;

TEST(Capture, WrittenAndReadBackEqualFieldByField) {
  const Capture capture = every_variant();
  // Each name on its own: a stop ends only its own checks.
  const auto check = [&](const char* name) {
    const TempDir dir;
    fs::create_directories(dir.path() / "results");
    const auto path = dir.path() / name;
    ASSERT_TRUE(tarn_capture::write_capture(path, capture)) << name;
    const auto read = tarn_capture::read_capture(path);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, capture) << name;
    // Only the two files remain: the temporary names were renamed away.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) files += entry.is_regular_file() ? 1u : 0u;
    EXPECT_EQ(files, 2u);
  };
  for (const char* name : {"capture.jsonl", "capture.jsonl.gz", "capture.jsonl.zst", "named-otherwise.json"}) {
    SCOPED_TRACE(name);
    check(name);
  }
}

TEST(Capture, TextRoundTripsInMemoryAndKeepsLargeIntegersExact) {
  const Capture capture = every_variant();
  const auto json = tarn_capture::capture_document_json(capture);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_NE(json->find("\"live_until\":18446744073709551615"), std::string::npos);
  EXPECT_TRUE(json->starts_with(R"({"format":"tarn-capture","version":2,)"));
  // One document per line, each line ended: the head, 4 layouts, 4 phases,
  // 2 allocations, 2 initial buffers, 1 output, 2 host inputs, 1 host
  // output, then a tile with its steps' line and a tile without steps.
  EXPECT_EQ(std::ranges::count(*json, '\n'), 20);
  EXPECT_TRUE(json->ends_with("\n"));
  const auto parsed = tarn_capture::parse_capture_document(*json, "mem");
  ASSERT_TRUE(parsed) << parsed.error().message();
  Capture expected = every_variant();
  expected.host_result.clear();
  EXPECT_EQ(parsed->capture, expected);
  EXPECT_EQ(parsed->host_result_size, 4u);
}

// The bytes of texts that need escaping, as captures have always been
// written: \b \t \n \f \r and \u00XX for the other control characters,
// DEL and non-ASCII as they are.
TEST(Capture, UnusualTextsAreWrittenAsRecorded) {
  Capture capture;
  capture.host_result_path = "h.bin";
  tarn_package::ProfileStep unusual = step(0, tarn_package::ProfileStepKind::Compute);
  unusual.operation = std::string("\0\x01\b\t\n\x0b\f\r\x1b\x1f \"q\" \\ / \x7f", 20);
  unusual.kernel = "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80";
  unusual.metadata = {{"k\"\\\x02", "v\u00e9\x1e"}};
  tarn_runtime::ProfileLayout layout;
  layout.tiles.push_back({1, 2, {unusual}, false});
  capture.profile = tarn_runtime::card_profile_of(layout);
  const auto json = tarn_capture::capture_document_json(capture);
  ASSERT_TRUE(json) << json.error().message();
  const std::string recorded =
      "{\"tile\":{\"physical_tile\":1,\"file_offset\":2,\"boundary_samples\":false,"
      "\"step_count\":1}}\n"
      R"({"steps":[{"local_index":0,"phase":0,"epoch":4294967295,"operation":)"
      R"("\u0000\u0001\b\t\n\u000B\f\r\u001B\u001F \"q\" \\ / )"
      "\x7f"
      R"(","kind":"Compute","kernel":")"
      "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"
      R"(","metadata":[{"name":"k\"\\\u0002","value":"v)"
      "\xc3\xa9"
      R"(\u001E"}]}]})"
      "\n";
  ASSERT_NE(json->find("{\"tile\""), std::string::npos);
  EXPECT_EQ(json->substr(json->find("{\"tile\"")), recorded);
  unusual.metadata = {{"ok", "x"}, {"bad \xc3", "y"}};
  layout.tiles[0].steps = {unusual};
  capture.profile = tarn_runtime::card_profile_of(layout);
  const auto refused = tarn_capture::capture_document_json(capture);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "line 3: the text at /steps/0/metadata/1/name is not valid UTF-8");
}

TEST(Capture, KeysInAnyOrderAndEscapedKeysAreAccepted) {
  // Version 2: the head's keys after "format" and "version", and every record's.
  const std::string lines =
      R"({"format":"tarn-capture","version":2,"lines":{"tiles":1,"host_outputs":0,"host_inputs":0,"outputs":0,)"
      R"("initial_buffers":0,"allocations":0,"phases":2,"layouts":0},"profile_layout":{"step_count":1,"output_offset":0},)"
      R"("schedule":{"peak_sram":{},"tile_count":2},"host_result":{"size":0,"path":"h.bin"},"clock_h\u007a":10})"
      "\n"
      R"({"phase":{"Compute":{"commands":[],"op":5}}})"
      "\n"
      R"({"ph\u0061se":{"Exchange":{"transfers":[]}}})"
      "\n"
      R"({"tile":{"step_count":1,"boundary_samples":true,"file_offset":0,"physical_tile":9}})"
      "\n"
      R"({"steps":[{"metadata":[],"kernel":"k","kind":"Idle","operation":"o","epoch":0,"phase":1,"local_index":0}]})"
      "\n";
  // Version 1: one document, its keys in any order.
  const std::string document = R"({"format":"tarn-capture","version":1,
    "profile_layout":{"tiles":[],"output_offset":0},
    "host_result":{"size":0,"path":"h.bin"},
    "graph":{"host_outputs":[],"host_inputs":[],"outputs":[],"initial_buffers":[],
      "schedule":{"peak_sram":{},"tile_count":2,"allocations":[],"phases":[
        {"Compute":{"commands":[],"op":5}},{"Exchange":{"transfers":[]}}],"layouts":[]}},
    "clock_h\u007a":10})";
  for (const std::string& text : {lines, document}) {
    SCOPED_TRACE(text == lines ? "version 2" : "version 1");
    const auto parsed = tarn_capture::parse_capture_document(text, "mem");
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (!parsed) continue;
    EXPECT_EQ(parsed->capture.clock_hz, 10u);
    EXPECT_EQ(parsed->capture.graph.schedule.tile_count, 2u);
    EXPECT_EQ(std::get<Phase::Compute>(parsed->capture.graph.schedule.phases[0]).op, OpId{5});
  }
}

TEST(Capture, WriterRefusesWhatJsonCannotCarryAndUnsafePaths) {
  Capture capture = every_variant();
  capture.graph.host_inputs[1].name = "bad \xff";
  auto json = tarn_capture::capture_document_json(capture);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "line 16: the text at /host_input/name is not valid UTF-8");

  capture = every_variant();
  capture.host_result_path = "../outside.bin";
  const TempDir dir;
  const auto written = tarn_capture::write_capture(dir.path() / "c.jsonl", capture);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "the text at /host_result/path is not a relative path inside the capture's folder");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Capture, SafeRelativePaths) {
  for (const char* good : {"host.bin", "a/b.bin", "a.b/c..d"}) EXPECT_TRUE(tarn_capture::safe_relative_path(good));
  for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../x", "a/../../x", "a//b", "./x", "a/",
                                                         "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(tarn_capture::safe_relative_path(bad)) << bad;
  }
}

}  // namespace
