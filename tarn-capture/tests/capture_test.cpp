#include "tarn/capture/capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "direct_writer.hpp"
#include "file_io.hpp"
#include "record_writer.hpp"
#include "step_text.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/testing/card_matchers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn_compiler;
using tarn_capture::Capture;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("tarn-capture-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

tarn_package::ProfileStep step(std::uint32_t index, tarn_package::ProfileStepKind kind) {
  return {.local_index = index,
          .phase = index,
          .epoch = 0xFFFFFFFFu,
          .operation = "op \"" + std::to_string(index) + "\"\n",
          .kind = kind,
          .kernel = kind == tarn_package::ProfileStepKind::Compute ? "gemm_f32" : "",
          .metadata = {{"label", "x"}, {"label", "y"}, {"größe", std::string("nul\0byte", 8)}}};
}

// Every variant of every tagged union and enumeration, the largest value of
// every integer field, and texts that need escaping.
Capture every_variant() {
  Capture capture;
  auto& schedule = capture.graph.schedule;
  for (const auto sharding : {Sharding::Replicated, Sharding::Rows, Sharding::Columns, Sharding::Heads}) {
    schedule.layouts.push_back({TensorId{kMax64}, {0, 65535}, sharding, 0xFFFFFFFFu});
  }
  schedule.phases.push_back(Phase::Exchange{{{65535, 0, TensorId{7}, 0xFFFFFFFFu}, {1, 2, TensorId{0}, 0}}});
  schedule.phases.push_back(Phase::Exchange{});
  KernelCommand command{.tile = 3,
                        .output = TensorId{kMax64},
                        .inputs = {TensorId{1}, TensorId{2}},
                        .arguments = {0, 0xFFFFFFFFu},
                        .specialization = {"gemm_f32_accumulate", {kMax64, 0}, 255, "inner-block-3", 64},
                        .metadata = {{"", "empty key"}, {"label", "layer 3 \xe2\x9c\x93"}, {"a/b~c", "\t\\"}}};
  schedule.phases.push_back(Phase::Compute{OpId{kMax64}, {command, KernelCommand{}}});
  schedule.phases.push_back(Phase::Compute{});
  schedule.allocations.push_back({TensorId{3}, 0, 0xA0000, 4096, 0, kMax64, AllocationKind::Home{}});
  schedule.allocations.push_back(
      {TensorId{4}, 65535, 0xFFFFFFFFu, 0xFFFFFFFFu, kMax64, 0, AllocationKind::ExchangeStaging{kMax64}});
  schedule.tile_count = 65535;
  schedule.peak_sram = {{0, 1}, {9, 0xFFFFFFFFu}, {65535, 0}};
  capture.graph.initial_buffers = {{65535, 0xFFFFFFFFu, {1, 2, 0xFFFFFFFFu}}, {}};
  const tarn_package::Binding binding{"weights", "f32", {1024, 0xFFFFFFFFu}, {{1471, 0xA0000, kMax64, kMax64}}};
  capture.graph.outputs = {binding};
  capture.graph.host_inputs = {binding, {}};
  capture.graph.host_outputs = {{"out", "f16", {}, {}}};
  tarn_runtime::ProfileLayout layout;
  layout.output_offset = 4;
  layout.tiles.push_back(
      {0xFFFFFFFFu,
       kMax64,
       {step(0, tarn_package::ProfileStepKind::Exchange), step(1, tarn_package::ProfileStepKind::Compute),
        step(2, tarn_package::ProfileStepKind::Synchronization), step(3, tarn_package::ProfileStepKind::Idle)},
       true});
  layout.tiles.push_back({7, 0, {}, false});
  capture.profile = tarn_runtime::card_profile_of(layout);
  capture.clock_hz = kMax64;
  capture.host_result_path = "results/run.bin";
  capture.host_result = {0, 1, 2, 255};
  return capture;
}

TEST(Capture, WrittenAndReadBackEqualFieldByField) {
  const Capture capture = every_variant();
  for (const char* name : {"capture.jsonl", "capture.jsonl.gz", "capture.jsonl.zst", "named-otherwise.json"}) {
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
    const auto parsed = tarn_capture::parse_capture_document(text, "mem");
    ASSERT_TRUE(parsed) << parsed.error().message();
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

std::string gzip(std::string_view text) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string zstd(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

// A small valid capture to break in one place per case: the head, a phase,
// an allocation, a tile and its steps' line.
std::string small_document() {
  Capture capture;
  capture.graph.schedule.phases.push_back(Phase::Exchange{{{1, 2, TensorId{3}, 100}}});
  capture.graph.schedule.allocations.push_back({TensorId{3}, 0, 0xA0000, 64, 0, 1, AllocationKind::Home{}});
  capture.graph.schedule.tile_count = 2;
  capture.profile = tarn_runtime::card_profile_of(
      {.output_offset = 0, .tiles = {{5, 0, {step(0, tarn_package::ProfileStepKind::Idle)}, false}}});
  capture.clock_hz = 1000;
  capture.host_result = std::vector<std::uint8_t>(8, 0);
  return *tarn_capture::capture_document_json(capture);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Line n (from 1) of `text`, with its "\n".
std::string line_of(const std::string& text, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) + 1 - start);
}

struct MalformedCase {
  std::string text;
  std::string message;  // after the file's name and ":"
};

// One fault per capture, each in a different place of small_document().
std::vector<MalformedCase> malformed_documents() {
  const std::string good = small_document();
  const std::string transfer = "2: /phase/Exchange/transfers/0";
  const std::string head = line_of(good, 1);
  const std::string phase = line_of(good, 2);
  const std::string allocation = line_of(good, 3);
  const std::string tile = line_of(good, 4);
  const std::string steps = line_of(good, 5);
  return {
      {replaced(good, "\"bytes\":100", "\"bytes\":4294967296"),
       transfer + "/bytes: expected an unsigned 32-bit integer, found 4294967296"},
      {replaced(good, "\"source_tile\":1", "\"source_tile\":65536"),
       transfer + "/source_tile: expected an unsigned 16-bit integer, found 65536"},
      {replaced(good, "\"tensor\":3", "\"tensor\":-3"),
       transfer + "/tensor: expected an unsigned 64-bit integer, found -3"},
      {replaced(good, "\"tensor\":3", "\"tensor\":18446744073709551616"),
       transfer + "/tensor: expected an unsigned 64-bit integer, found 18446744073709551616"},
      {replaced(good, "\"bytes\":100", "\"bytes\":1.5"),
       transfer + "/bytes: expected an unsigned 32-bit integer, found 1.5"},
      {replaced(good, "\"bytes\":100", "\"bytes\":\"100\""),
       transfer + "/bytes: expected an unsigned 32-bit integer, found \"100\""},
      {replaced(good, "\"bytes\":100", "\"bytes\":null"),
       transfer + "/bytes: expected an unsigned 32-bit integer, found null"},
      {replaced(good, "\"Exchange\":", "\"Exchang\":"),
       "2: /phase: expected one of the variants \"Exchange\", \"Compute\", found \"Exchang\""},
      {replaced(good, "{\"Home\":{}}", "{\"Home\":{},\"ExchangeStaging\":{\"phase\":1}}"),
       "3: /allocation/kind: expected an object with one key, the variant's name, found a second key "
       "\"ExchangeStaging\""},
      {replaced(good, "{\"Home\":{}}", "{}"),
       "3: /allocation/kind: expected an object with one key, the variant's name, found an empty object"},
      // A line that leaves an object open, where lines follow it and where it is the last.
      {replaced(good, "{\"Home\":{}}}}", "{\"Home\":{}}}"),
       "3: the line: expected well-formed JSON, found The JSON document"
       " has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {replaced(good, "]}]}\n", "]}]\n"),
       "5: the line: expected well-formed JSON, found The JSON document"
       " has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {replaced(good, "\"kind\":\"Idle\"", "\"kind\":\"Sleep\""),
       "5: /steps/0/kind: expected one of \"Exchange\", \"Compute\", \"Synchronization\", \"Idle\", found \"Sleep\""},
      {replaced(good, "\"bytes\":100", "\"bytes\":100,\"bytes\":100"),
       transfer + "/bytes: expected each key once, found \"bytes\" a second time"},
      {replaced(good, ",\"bytes\":100", ""), transfer + ": expected the key \"bytes\", found an object without it"},
      {replaced(good, "\"bytes\":100", "\"bytes\":100,\"byte\":1"),
       transfer + ": expected one of the keys \"source_tile\", \"destination_tile\", \"tensor\", \"bytes\", found "
                  "\"byte\""},
      {replaced(good, "\"version\":2", "\"version\":3"), "1: /version: expected format version 2, found 3"},
      {replaced(good, "\"tarn-capture\"", "\"other\""), "1: /format: expected \"tarn-capture\", found \"other\""},
      {replaced(good, "{\"format\":\"tarn-capture\",\"version\":2,", "{\"version\":2,\"format\":\"tarn-capture\","),
       "1: /version: expected \"format\" as the first key, found \"version\""},
      {replaced(good, "\"path\":\"host-result.bin\"", "\"path\":\"../host-result.bin\""),
       "1: /host_result/path: expected a relative path inside the capture's folder, found \"../host-result.bin\""},
      {replaced(good, "\"path\":\"host-result.bin\"", "\"path\":\"/etc/passwd\""),
       "1: /host_result/path: expected a relative path inside the capture's folder, found \"/etc/passwd\""},
      {replaced(good, "\"peak_sram\":{}", "\"peak_sram\":{\"007\":1}"),
       "1: /schedule/peak_sram/007: expected a tile number from 0 to 65535 as the key, found \"007\""},
      {replaced(good, "\"boundary_samples\":false", "\"boundary_samples\":0"),
       "4: /tile/boundary_samples: expected true or false, found 0"},
      {replaced(good, "\"metadata\":[", "\"metadata\":{"), "5: /steps/0/metadata: expected an array, found an object"},
      {replaced(good, "{\"tile\":", "{\"tiles\":"),
       "4: the line: expected one of the kinds of line \"layout\", \"phase\", \"allocation\", \"initial_buffer\", "
       "\"output\", \"host_input\", \"host_output\", \"tile\", \"steps\", found \"tiles\""},
      {replaced(good, "{\"steps\":[{", "{\"steps\":[]}\n{\"steps\":[{"),
       "5: /steps: expected a list of at least one step, found an empty list"},
      {"[1]\n", "1: the line: expected an object, found an array"},
      // The lines against the head.
      {head + phase + tile + steps,
       "3: expected an \"allocation\" line (1 of 1, as the head states), found a \"tile\" line"},
      {head + allocation + phase + tile + steps,
       "2: expected a \"phase\" line (1 of 1, as the head states), found an \"allocation\" line"},
      {good + steps, "6: expected the end of the file, found a \"steps\" line"},
      {good + head, "6: expected the end of the file, found a second head line"},
      {replaced(good, "\"phases\":1", "\"phases\":2"),
       "3: expected a \"phase\" line (2 of 2, as the head states), found an \"allocation\" line"},
      {replaced(good, "\"tiles\":1", "\"tiles\":2"),
       "6: expected a \"tile\" line (2 of 2, as the head states), found the end of the file"},
      {replaced(replaced(good, "\"step_count\":1}}", "\"step_count\":2}}"), "\"step_count\":1}", "\"step_count\":2}"),
       "6: expected a \"steps\" line (1 more steps of tile 0), found the end of the file"},
      {replaced(good, "\"step_count\":1}}", "\"step_count\":0}}"),
       "5: expected the end of the file, found a \"steps\" line"},
      {replaced(good, "\"output_offset\":0,\"step_count\":1", "\"output_offset\":0,\"step_count\":2"),
       "6: expected 2 steps in all, as the head's /profile_layout/step_count states, found 1"},
      {replaced(good, "\"output_offset\":0,\"step_count\":1", "\"output_offset\":0,\"step_count\":0"),
       "4: expected 0 steps in all, as the head's /profile_layout/step_count states, found more by this tile"},
      {head + phase + allocation + tile,
       "5: expected a \"steps\" line (1 more steps of tile 0), found the end of the file"},
      {"", "1: expected the head line (\"format\", \"version\", ...), found the end of the file"},
      // The lines themselves.
      {good.substr(0, good.size() - 1), "5: expected \"\\n\" at the end of the line, found the end of the file"},
      {good.substr(0, good.size() - 10), "5: expected \"\\n\" at the end of the line, found the end of the file"},
      {head + phase + "\n" + allocation + tile + steps, "3: expected a JSON document, found an empty line"},
      {head + phase + " \t\r\n" + allocation + tile + steps, "3: expected a JSON document, found an empty line"},
      {head + phase.substr(0, phase.size() - 1) + " {}\n" + allocation + tile + steps,
       "2: the line: expected the end of the line after one JSON document, found more text"},
  };
}

TEST(Capture, EveryMalformedCaptureNamesTheLineThePlaceWhatWasExpectedAndWhatWasFound) {
  ASSERT_TRUE(tarn_capture::parse_capture_document(small_document(), "c.jsonl"));
  for (const auto& [text, message] : malformed_documents()) {
    // On one thread and on three, the text in one batch and in several.
    for (const auto options :
         {tarn_capture::ReadOptions{.threads = 1}, tarn_capture::ReadOptions{.threads = 3, .batch_bytes = 4096}}) {
      const auto parsed = tarn_capture::parse_capture_document(text, "c.jsonl", options);
      ASSERT_FALSE(parsed) << message;
      EXPECT_EQ(parsed.error().message(), "c.jsonl:" + message);
      // Another format or version is told apart by its kind; all else is invalid input.
      const bool unsupported = message.starts_with("1: /version: expected format version") ||
                               message.starts_with("1: /format: expected \"tarn-capture\"");
      const auto kind = unsupported ? tarn::ErrorKind::UnsupportedVersion : tarn::ErrorKind::InvalidInput;
      EXPECT_EQ(parsed.error().kind(), kind) << message;
    }
  }
}

TEST(Capture, BrokenJsonTextIsOneLineNamingTheFileAndTheLine) {
  const std::string good = small_document();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {replaced(good, "\"Idle\"", "\"Id\xff\""), "c.jsonl:5: "},
      {replaced(good, "{\"phase\":{\"Exchange\":", "{\"phase\":\n{\"Exchange\":"), "c.jsonl:2: "},
      {replaced(good, "\"bytes\":100}", "\"bytes\":100"), "c.jsonl:2: "},
      {replaced(good, "\"address\":655360", "\"address\":655360,,"), "c.jsonl:3: "},
      {replaced(good, "\"kind\":\"Idle\"", "\"kind\":\"Idle"), "c.jsonl:5: "},
      {good.substr(0, good.size() / 2), "c.jsonl:"},
      {good.substr(0, 1), "c.jsonl:1: "},
  };
  for (const auto& [text, start] : cases) {
    const auto parsed = tarn_capture::parse_capture_document(text, "c.jsonl");
    ASSERT_FALSE(parsed) << start;
    const auto& message = parsed.error().message();
    EXPECT_TRUE(message.starts_with(start)) << message;
    EXPECT_NE(message.find("expected "), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// A line longer than the reader allows is an error naming it, in whatever
// batch it falls and however the batches cut it.
TEST(Capture, ALineLongerThanTheLimitIsAnErrorNamingIt) {
  Capture capture;
  capture.graph.schedule.phases.push_back(Phase::Exchange{std::vector<Transfer>(300, {1, 2, TensorId{3}, 100})});
  capture.graph.schedule.phases.push_back(Phase::Exchange{{{1, 2, TensorId{3}, 100}}});
  capture.host_result_path = "h.bin";
  const std::string text = *tarn_capture::capture_document_json(capture);
  const std::size_t long_line = line_of(text, 2).size() - 1;
  ASSERT_GT(long_line, 4096u * 3);
  for (const std::size_t batch : {std::size_t{4096}, std::size_t{1} << 20}) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
      const auto at_limit = tarn_capture::parse_capture_document(
          text, "c.jsonl", {.threads = threads, .batch_bytes = batch, .max_line_bytes = long_line});
      EXPECT_TRUE(at_limit) << at_limit.error().message();
      const auto over = tarn_capture::parse_capture_document(
          text, "c.jsonl", {.threads = threads, .batch_bytes = batch, .max_line_bytes = long_line - 1});
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().message(), "c.jsonl:2: expected a line of at most " + std::to_string(long_line - 1) +
                                            " bytes, found a longer one");
    }
  }
  // Compressed, the stream is cut the same way.
  const TempDir dir;
  write_text(dir.path() / "c.jsonl.zst", zstd(text));
  const auto read = tarn_capture::read_capture(dir.path() / "c.jsonl.zst",
                                               {.threads = 2, .batch_bytes = 4096, .max_line_bytes = long_line - 1});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), (dir.path() / "c.jsonl.zst").string() + ":2: expected a line of at most " +
                                        std::to_string(long_line - 1) + " bytes, found a longer one");
}

// The format's documentation shows a small capture: it must read as shown.
TEST(Capture, TheDocumentedExampleReads) {
  std::ostringstream doc;
  doc << std::ifstream(TARN_CAPTURE_FORMAT_DOC, std::ios::binary).rdbuf();
  const std::string text = doc.str();
  const std::size_t section = text.find("## A small example");
  ASSERT_NE(section, std::string::npos);
  const std::size_t open = text.find("```\n", section);
  const std::size_t close = text.find("```", open + 4);
  ASSERT_NE(close, std::string::npos);
  const auto parsed = tarn_capture::parse_capture_document(text.substr(open + 4, close - open - 4), "example");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->capture.graph.schedule.phases.size(), 2u);
  EXPECT_EQ(parsed->capture.profile.card.step_count(), 2u);
  EXPECT_EQ(parsed->host_result_size, 12u);
}

// Version 1 documents are still read, through the same record readers.
TEST(Capture, VersionOneDocumentsStillRead) {
  const fs::path data = fs::path(TARN_CAPTURE_DATA);
  for (const char* folder : {"small", "values", "misnumbered"}) {
    const auto one = tarn_capture::read_capture(data / folder / "capture.json");
    const auto two = tarn_capture::read_capture(data / folder / "capture.jsonl");
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(*one, *two) << folder;
  }
  std::ostringstream read;
  read << std::ifstream(data / "small" / "capture.json", std::ios::binary).rdbuf();
  const std::string good = read.str();
  const std::vector<MalformedCase> cases = {
      {replaced(good, "\"bytes\":8192", "\"bytes\":4294967296"),
       " /graph/schedule/phases/0/Exchange/transfers/0/bytes: expected an unsigned 32-bit integer, found 4294967296"},
      {replaced(good, "\"kind\":\"Synchronization\"", "\"kind\":\"Sleep\""),
       " /profile_layout/tiles/0/steps/0/kind: expected one of \"Exchange\", \"Compute\", \"Synchronization\", "
       "\"Idle\", found \"Sleep\""},
      {good + "{}", " the document: expected the end of the document, found more text"},
      {replaced(good, "\"graph\":", "\"graph\":[],\"graph\":"), " /graph: expected an object, found an array"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = tarn_capture::parse_capture_document(text, "c.json");
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error().message(), "c.json:" + message);
  }
}

TEST(Capture, BadFilesHaveTheirOwnMessages) {
  const TempDir dir;
  const auto& d = dir.path();
  const std::string good = small_document();
  write_text(d / "host-result.bin", std::string(8, '\0'));
  const auto gz = gzip(good);
  const auto zs = zstd(good);
  write_text(d / "good.jsonl.gz", gz);
  write_text(d / "good.jsonl.zst", zs);
  // Members and frames one after the other read as one stream.
  write_text(d / "two.jsonl.gz", gzip(good.substr(0, 100)) + gzip(good.substr(100)));
  write_text(d / "two.jsonl.zst", zstd(good.substr(0, 100)) + zstd(good.substr(100)));
  for (const char* name : {"good.jsonl.gz", "good.jsonl.zst", "two.jsonl.gz", "two.jsonl.zst"}) {
    const auto read = tarn_capture::read_capture(d / name);
    EXPECT_TRUE(read) << read.error().message();
  }

  write_text(d / "cut.jsonl.gz", gz.substr(0, gz.size() / 2));
  write_text(d / "bad.jsonl.gz", gz.substr(0, 10) + std::string(gz.size() - 10, 'x'));
  write_text(d / "cut.jsonl.zst", zs.substr(0, zs.size() / 2));
  write_text(d / "bad.jsonl.zst", std::string("not zstd at all"));
  write_text(d / "empty.jsonl.zst", "");
  const auto prefix = (d / "").string();
  struct Case {
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cut.jsonl.gz",
       "cut.jsonl.gz: byte " + std::to_string(gz.size() / 2) + ": expected more gzip data, found the end of the file"},
      {"bad.jsonl.gz", "bad.jsonl.gz: byte "},
      {"cut.jsonl.zst",
       "cut.jsonl.zst: byte " + std::to_string(zs.size() / 2) + ": expected more zstd data, found the end of the file"},
      {"bad.jsonl.zst", "bad.jsonl.zst: byte "},
      {"empty.jsonl.zst", "empty.jsonl.zst: byte 0: expected zstd data, found an empty file"},
      {"none.jsonl", "none.jsonl: could not open it: No such file or directory"},
  };
  for (const auto& [file, message] : cases) {
    const auto read = tarn_capture::read_capture(d / file);
    ASSERT_FALSE(read) << file;
    EXPECT_TRUE(read.error().message().starts_with(prefix + message)) << read.error().message();
    // A file that cannot be opened is an I/O failure; corrupt data is the input's.
    EXPECT_EQ(read.error().kind(), file == "none.jsonl" ? tarn::ErrorKind::Io : tarn::ErrorKind::InvalidInput) << file;
  }
  EXPECT_NE(tarn_capture::read_capture(d / "bad.jsonl.gz").error().message().find("expected gzip data, found corrupt"),
            std::string::npos);
  EXPECT_NE(tarn_capture::read_capture(d / "bad.jsonl.zst").error().message().find("expected zstd data, found corrupt"),
            std::string::npos);

  // The host result: short, then missing.
  write_text(d / "c.jsonl", good);
  write_text(d / "host-result.bin", std::string(7, '\0'));
  auto read = tarn_capture::read_capture(d / "c.jsonl");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), prefix + "host-result.bin: expected 8 bytes, as /host_result/size of " + prefix +
                                        "c.jsonl states, found 7");
  // A link that leads out of the capture's folder.
  fs::create_directories(d / "elsewhere");
  write_text(d / "elsewhere" / "secret.bin", std::string(8, 's'));
  fs::remove(d / "host-result.bin");
  fs::create_directories(d / "inside");
  write_text(d / "inside" / "c.jsonl", good);
  fs::create_symlink(d / "elsewhere" / "secret.bin", d / "inside" / "host-result.bin");
  read = tarn_capture::read_capture(d / "inside" / "c.jsonl");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), prefix +
                                        "inside/c.jsonl: /host_result/path: expected a file inside the capture's "
                                        "folder, found " +
                                        prefix + "inside/host-result.bin, which leads outside it");
  read = tarn_capture::read_capture(d / "c.jsonl");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), prefix + "c.jsonl: /host_result/path: expected a host result file, found no file " +
                                        prefix + "host-result.bin");
}

// A plain file is read in ranges at offsets; one cut short while it is read
// gives an error, never a signal as a mapped file would.
TEST(Capture, AFileThatShrinksWhileReadIsAnError) {
  const TempDir dir;
  const auto path = dir.path() / "c.jsonl";
  write_text(path, std::string(10000, 'x'));
  auto file = tarn_capture::detail::InputFile::open(path);
  ASSERT_TRUE(file) << file.error().message();
  fs::resize_file(path, 100);
  std::string bytes(200, '\0');
  const auto read = file->read_at(0, bytes.data(), bytes.size());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), tarn::ErrorKind::Io);
  EXPECT_EQ(
      read.error().message(),
      path.string() + ": expected 10000 bytes, found the end of the file at byte 100: it was cut short while read");
}

// What has no offsets (a pipe) is read front to back, either version.
TEST(Capture, APipeIsReadFrontToBack) {
  for (const std::string& text : {small_document(), std::string(R"({"format":"tarn-capture","version":1,
    "profile_layout":{"tiles":[],"output_offset":0},"host_result":{"size":8,"path":"host-result.bin"},
    "graph":{"host_outputs":[],"host_inputs":[],"outputs":[],"initial_buffers":[],
      "schedule":{"peak_sram":{},"tile_count":2,"allocations":[],"phases":[],"layouts":[]}},"clock_hz":10})")}) {
    const TempDir dir;
    write_text(dir.path() / "host-result.bin", std::string(8, '\0'));
    const auto fifo = dir.path() / "c.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { write_text(fifo, text); });
    const auto read = tarn_capture::read_capture(fifo);
    writer.join();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->host_result.size(), 8u);
  }
}

// ---- The layout read straight into the card -------------------------------------

using tarn_runtime::tests::expect_same_card;

// The capture at `path` read back: the card equals the one card_profile_of
// makes of the layout written, and materialises to that layout.
void expect_read_as_written(const fs::path& path, const Capture& written, const tarn_runtime::ProfileLayout& layout) {
  const auto read = tarn_capture::read_capture(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->graph, written.graph);
  EXPECT_EQ(read->clock_hz, written.clock_hz);
  EXPECT_EQ(read->host_result_path, written.host_result_path);
  EXPECT_EQ(read->host_result, written.host_result);
  EXPECT_EQ(read->profile, tarn_runtime::card_profile_of(layout));
  EXPECT_EQ(tarn_runtime::materialise_layout(read->profile), layout);
  EXPECT_EQ(*read, written);
}

// Tiles whose step lists grow and shrink (one reused tile is read over the
// last), more tiles than one chunk of the card, and metadata values that the
// card holds as numbers beside ones just past its 32-bit rule.
tarn_runtime::ProfileLayout varied_layout(std::size_t tiles) {
  tarn_runtime::ProfileLayout layout;
  const std::vector<tarn_package::ProfileMetadata> values = {{"bytes", "4294967295"},
                                                             {"bytes", "4294967296"},
                                                             {"count", "007"},
                                                             {"address", "0xffffffff"},
                                                             {"address", "0x100000000"},
                                                             {"address", "0x0A"},
                                                             {"transfer", "tensor=3,destination_tile=4,bytes=64"},
                                                             {"transfer", "tensor=3,source_tile=4294967296,bytes=64"},
                                                             {"label", "layer \"7\"\n\u00e9"},
                                                             {"", ""}};
  for (std::size_t t = 0; t < tiles; ++t) {
    tarn_runtime::ProfileTileLayout tile{.physical_tile = static_cast<std::uint32_t>(3 * t),
                                         .file_offset = 8 * t,
                                         .steps = {},
                                         .boundary_samples = t % 2 == 1};
    const std::size_t steps = (t * 7) % 5;  // 0, 2, 4, 1, 3, ...
    for (std::uint32_t k = 0; k < steps; ++k) {
      auto& made = tile.steps.emplace_back(step(k, static_cast<tarn_package::ProfileStepKind>((t + k) % 4)));
      made.metadata.resize((t + k) % 4);
      for (std::size_t m = 0; m < made.metadata.size(); ++m) made.metadata[m] = values[(t + k + 3 * m) % values.size()];
    }
    layout.tiles.push_back(std::move(tile));
  }
  return layout;
}

Capture capture_of(const tarn_runtime::ProfileLayout& layout) {
  Capture capture = every_variant();
  capture.profile = tarn_runtime::card_profile_of(layout);
  return capture;
}

TEST(CaptureProfile, TheProjectsSmallCaptureReadsAsItsCard) {
  const fs::path path = fs::path(TARN_CAPTURE_DATA) / "small" / "capture.jsonl";
  const auto read = tarn_capture::read_capture(path);
  ASSERT_TRUE(read) << read.error().message();
  // Its layout's card, whichever way it is made; and written from the card,
  // the capture is the project's own text.
  const auto layout = tarn_runtime::materialise_layout(read->profile);
  EXPECT_EQ(read->profile, tarn_runtime::card_profile_of(layout));
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  const auto json = tarn_capture::capture_document_json(*read);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, text.str());
}

TEST(CaptureProfile, GeneratedCapturesReadAsTheirCards) {
  for (const std::size_t tiles : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{19}}) {
    for (const char* name : {"capture.jsonl", "capture.jsonl.zst"}) {
      const TempDir dir;
      fs::create_directories(dir.path() / "results");
      const auto layout = varied_layout(tiles);
      const Capture capture = capture_of(layout);
      ASSERT_TRUE(tarn_capture::write_capture(dir.path() / name, capture));
      SCOPED_TRACE(std::to_string(tiles) + " tiles, " + name);
      expect_read_as_written(dir.path() / name, capture, layout);
    }
  }
}

TEST(CaptureProfile, StepsOutOfPositionAreReadIntoTheCard) {
  auto layout = varied_layout(19);
  layout.tiles[12].steps.at(1).local_index = 7;
  const Capture capture = capture_of(layout);
  const TempDir dir;
  fs::create_directories(dir.path() / "results");
  ASSERT_TRUE(tarn_capture::write_capture(dir.path() / "capture.jsonl", capture));
  const auto read = tarn_capture::read_capture(dir.path() / "capture.jsonl");
  ASSERT_TRUE(read) << read.error().message();
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    EXPECT_EQ(read->profile.card.materialise(t).steps, layout.tiles[t].steps) << "tile " << t;
  }
  EXPECT_EQ(read->graph, capture.graph);
  EXPECT_EQ(read->host_result, capture.host_result);
  expect_read_as_written(dir.path() / "capture.jsonl", capture, layout);
}

// A card whose tiles the layout does not list one for one cannot be written.
TEST(CaptureProfile, TheWriterRefusesALayoutForAnotherCard) {
  Capture capture = capture_of(varied_layout(3));
  capture.profile.layout.tiles.pop_back();
  const auto json = tarn_capture::capture_document_json(capture);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "the profile layout's tiles are not the card's tiles one for one");
}

// Faults the file reader meets: those of the text give the message of the
// same text read in memory.
TEST(CaptureProfile, BadInputGetsTheTextsMessages) {
  const TempDir dir;
  const auto& d = dir.path();
  write_text(d / "host-result.bin", std::string(8, '\0'));
  std::vector<MalformedCase> cases = malformed_documents();
  const std::string good = small_document();
  // Faults past a step numbered out of position.
  const std::string misnumbered = replaced(good, "\"local_index\":0", "\"local_index\":1");
  cases.push_back({replaced(misnumbered, "\"boundary_samples\":false", "\"boundary_samples\":0"),
                   "4: /tile/boundary_samples: expected true or false, found 0"});
  cases.push_back({misnumbered + "{}\n",
                   "6: the line: expected an object with one key, the variant's name, found an "
                   "empty object"});
  cases.push_back({misnumbered.substr(0, misnumbered.size() - 40), ""});
  // Broken text in a step's metadata.
  const std::size_t metadata = good.find("\"metadata\":[", good.find("{\"steps\""));
  cases.push_back({good.substr(0, metadata) + "\"metadata\":[o}\n", ""});
  // The host result: missing, and shorter than the capture states.
  cases.push_back({replaced(good, "\"host-result.bin\"", "\"missing.bin\""), ""});
  cases.push_back({replaced(good, "\"size\":8", "\"size\":9"), ""});
  const std::string name = (d / "c.jsonl").string();
  for (const auto& [text, message] : cases) {
    write_text(d / "c.jsonl", text);
    const auto read = tarn_capture::read_capture(d / "c.jsonl");
    ASSERT_FALSE(read) << message;
    EXPECT_TRUE(read.error().message().starts_with((d / "").string())) << read.error().message();
    EXPECT_EQ(read.error().message().find('\n'), std::string::npos) << read.error().message();
    if (const auto parsed = tarn_capture::parse_capture_document(text, name); !parsed) {
      EXPECT_EQ(read.error().message(), parsed.error().message());
      EXPECT_EQ(read.error().kind(), parsed.error().kind());
    }
    if (!message.empty()) {
      EXPECT_EQ(read.error().message(), name + ":" + message);
    }
  }
  EXPECT_FALSE(tarn_capture::read_capture(d / "absent.jsonl"));
}

// Lines in the writer's own form are read from their bytes, all others by
// the record reader: near misses of that form read the same both ways, and
// so do their faults.
TEST(Capture, TheWritersFormReadsAsTheRecordReaderReadsIt) {
  Capture capture;
  capture.graph.schedule.allocations = {{TensorId{3}, 1, 0xA0000, 64, 0, 1, AllocationKind::Home{}},
                                        {TensorId{18446744073709551615u}, 65535, 4294967295u, 0, 2, 3,
                                         AllocationKind::ExchangeStaging{.phase = 18446744073709551615u}}};
  capture.graph.schedule.tile_count = 2;
  capture.graph.schedule.phases = {
      Phase::Exchange{{{65535, 0, TensorId{7}, 4294967295u}, {1, 2, TensorId{0}, 0}}}, Phase::Exchange{},
      Phase::Compute{OpId{9},
                     {KernelCommand{.tile = 3,
                                    .output = TensorId{18446744073709551615u},
                                    .inputs = {TensorId{1}, TensorId{2}},
                                    .arguments = {0, 4294967295u},
                                    .specialization = {"gemm_f32_accumulate", {64, 0}, 255, "inner-block-3", 64},
                                    .metadata = {{"", "empty key"}, {"label", "layer 3 ✓"}}},
                      KernelCommand{}}},
      Phase::Compute{}};
  tarn_package::ProfileStep plain{.local_index = 0,
                                  .phase = 4294967295u,
                                  .epoch = 0,
                                  .operation = "layer 3 GeLU",
                                  .kind = tarn_package::ProfileStepKind::Compute,
                                  .kernel = "gelu",
                                  .metadata = {{"label", "größe"}, {"address", "0x7e000"}, {"", ""}}};
  tarn_package::ProfileStep bare = plain;
  bare.local_index = 1;
  bare.kind = tarn_package::ProfileStepKind::Synchronization;
  bare.metadata.clear();
  capture.profile = tarn_runtime::card_profile_of(
      {.output_offset = 0,
       .tiles = {{5, 0, {plain, bare}, true}, {4294967295u, 18446744073709551615u, {bare}, false}}});
  capture.clock_hz = 1000;
  const std::string good = *tarn_capture::capture_document_json(capture);
  const auto both = [](const std::string& text) {
    return std::pair{tarn_capture::parse_capture_document(text, "c.jsonl", {.threads = 1}),
                     tarn_capture::parse_capture_document(text, "c.jsonl", {.threads = 1, .written_form = false})};
  };
  {
    const auto [written, general] = both(good);
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_TRUE(general) << general.error().message();
    EXPECT_EQ(written->capture, capture);
    EXPECT_EQ(general->capture, capture);
    tarn_runtime::tests::expect_same_card(written->capture.profile, general->capture.profile);
  }
  // Read equal, though not in the writer's form.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"label\"", "\"lab\\u0065l\""},
           {"\"gelu\"", "\"gel\\u0075\""},
           {"\"phase\":4294967295,", "\"phase\" : 4294967295 ,"},
           {"\"kind\":\"Compute\",\"kernel\":\"gelu\"", "\"kernel\":\"gelu\",\"kind\":\"Compute\""},
           {"\"tile\":1,", "\"tile\":1 ,"},
           {"{\"Home\":{}}", "{\"Home\":{ }}"},
           {"\"boundary_samples\":true", "\"boundary_samples\": true"},
           {"\"worker_count\":255", "\"worker_count\":255 "},
           {"{\"\":\"empty key\",\"label\":\"layer 3 ✓\"}", "{\"label\":\"layer 3 ✓\",\"\":\"empty key\"}"},
       }) {
    const std::string text = replaced(good, from, to);
    const auto [written, general] = both(text);
    ASSERT_TRUE(written) << to << ": " << written.error().message();
    EXPECT_EQ(written->capture, capture) << to;
  }
  // Faults at the edge of the form: the same message both ways.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"phase\":4294967295,", "\"phase\":4294967296,"},
           {"\"local_index\":1,", "\"local_index\":01,"},
           {"\"local_index\":1,", "\"local_index\":-1,"},
           {"\"local_index\":1,", "\"local_index\":1.0,"},
           {"\"local_index\":1,", "\"local_index\":99999999999999999999,"},
           {"\"tile\":65535,", "\"tile\":65536,"},
           {"\"phase\":18446744073709551615}", "\"phase\":18446744073709551616}"},
           {"\"kind\":\"Compute\"", "\"kind\":\"Computer\""},
           {"layer 3 GeLU", "layer\t3"},
           {"größe", "gr\xC3"},
           {"\"boundary_samples\":true", "\"boundary_samples\":tru"},
           {"\"step_count\":2}}", "\"step_count\":2}}}"},
           {"{\"Home\":{}}", "{\"Home\":{},\"Home\":{}}"},
           {"{\"name\":\"\",\"value\":\"\"}", "{\"name\":\"\"}"},
           {"\"worker_count\":255", "\"worker_count\":256"},
           {"\"arguments\":[0,4294967295]", "\"arguments\":[0,4294967296]"},
           {"\"arguments\":[0,", "\"arguments\":[0,,"},
           {"\"source_tile\":65535", "\"source_tile\":65536"},
           {"\"label\":\"layer 3 ✓\"", "\"label\":\"layer 3 ✓\",\"label\":\"again\""},
           {"\"op\":9,", "\"op\":9.5,"},
           {"{\"name\":\"\",\"value\":\"\"}", "{\"name\":\"\",\"value\":\"\",\"value\":\"\"}"},
       }) {
    const std::string text = replaced(good, from, to);
    const auto [written, general] = both(text);
    ASSERT_FALSE(written) << to;
    ASSERT_FALSE(general) << to;
    EXPECT_EQ(written.error().message(), general.error().message()) << to;
  }
}

// However many threads read, and however the text is cut into batches, the
// card is the same table for table, and a bad capture's error is the
// lowest failing line's.
TEST(Capture, ReadsWithAnyThreadCountAreIdentical) {
  const TempDir dir;
  fs::create_directories(dir.path() / "results");
  const Capture capture = capture_of(varied_layout(300));
  for (const char* name : {"c.jsonl", "c.jsonl.zst"}) {
    ASSERT_TRUE(tarn_capture::write_capture(dir.path() / name, capture));
    const auto one = tarn_capture::read_capture(dir.path() / name, {.threads = 1, .batch_bytes = 4096});
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, capture);
    const auto general = tarn_capture::read_capture(dir.path() / name, {.threads = 2, .written_form = false});
    ASSERT_TRUE(general) << general.error().message();
    EXPECT_EQ(*general, *one);
    for (const std::size_t threads : {std::size_t{2}, std::size_t{3}}) {
      const auto more = tarn_capture::read_capture(dir.path() / name, {.threads = threads, .batch_bytes = 4096});
      ASSERT_TRUE(more) << more.error().message();
      EXPECT_EQ(*more, *one);
      tarn_runtime::tests::expect_same_card(more->profile, one->profile);
    }
  }
  // Two faults, far apart: the first stands, whoever meets which first.
  std::string text = *tarn_capture::capture_document_json(capture);
  const std::size_t late = text.find("\"kind\":\"Idle\"", text.size() / 2);
  text.replace(text.find("\"kind\":\"Idle\"", text.size() * 3 / 4), 13, "\"kind\":\"Nap\"");
  text.replace(late, 13, "\"kind\":\"Zzz\"");
  const std::size_t line =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(late), '\n')) + 1;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    const auto parsed =
        tarn_capture::parse_capture_document(text, "c.jsonl", {.threads = threads, .batch_bytes = 4096});
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message().starts_with("c.jsonl:" + std::to_string(line) + ": /steps/"))
        << parsed.error().message();
    EXPECT_NE(parsed.error().message().find("found \"Zzz\""), std::string::npos) << parsed.error().message();
  }
}

// A capture written as it is made, tiles and host result in pieces, is the
// capture write_capture writes; one left incomplete leaves nothing.
TEST(CaptureWriter, WrittenInPiecesIsTheWholeCapture) {
  const TempDir dir;
  fs::create_directories(dir.path() / "results");
  const auto layout = varied_layout(19);
  const Capture capture = capture_of(layout);
  ASSERT_TRUE(tarn_capture::write_capture(dir.path() / "whole.jsonl", capture));

  const tarn_capture::CaptureStart start{.clock_hz = capture.clock_hz,
                                         .host_result_path = "results/pieces.bin",
                                         .host_result_size = capture.host_result.size(),
                                         .output_offset = capture.profile.layout.output_offset,
                                         .tiles = layout.tiles.size(),
                                         .steps = capture.profile.card.step_count()};
  auto writer = tarn_capture::CaptureWriter::create(dir.path() / "pieces.jsonl", capture.graph, start);
  ASSERT_TRUE(writer) << writer.error().message();
  for (std::size_t first = 0; first < layout.tiles.size(); first += 7) {
    const std::size_t end = std::min(layout.tiles.size(), first + 7);
    tarn_runtime::ProfileLayout piece{.output_offset = layout.output_offset, .tiles = {}};
    piece.tiles.assign(layout.tiles.begin() + static_cast<std::ptrdiff_t>(first),
                       layout.tiles.begin() + static_cast<std::ptrdiff_t>(end));
    const auto card = tarn_runtime::card_profile_of(piece);
    ASSERT_TRUE(writer->write_tiles(card.card, card.layout.tiles));
  }
  const std::span<const std::uint8_t> host(capture.host_result);
  ASSERT_TRUE(writer->write_host_result(host.first(1)));
  ASSERT_TRUE(writer->write_host_result(host.subspan(1)));
  EXPECT_FALSE(fs::exists(dir.path() / "pieces.jsonl"));
  ASSERT_TRUE(writer->commit());
  auto text = [](const fs::path& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
  };
  EXPECT_EQ(text(dir.path() / "pieces.jsonl"),
            replaced(text(dir.path() / "whole.jsonl"), "results/run.bin", "results/pieces.bin"));

  // Incomplete, or given more than it stated: refused, and nothing left.
  const TempDir empty;
  for (const bool more : {false, true}) {
    auto partial = tarn_capture::CaptureWriter::create(
        empty.path() / "c.jsonl", capture.graph,
        {.host_result_path = "h.bin", .host_result_size = 1, .tiles = 1, .steps = 2});
    ASSERT_TRUE(partial);
    const auto card = tarn_runtime::card_profile_of(varied_layout(more ? 2 : 1));
    if (more) {
      const auto refused = partial->write_tiles(card.card, card.layout.tiles);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "more tiles than the 1 that the capture's start states");
    } else {
      ASSERT_TRUE(partial->write_tiles(card.card, card.layout.tiles));
      const auto refused = partial->commit();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                "the capture is incomplete: 1 of 1 tiles, 0 of 2 steps and 0 of 1 host result bytes were written");
    }
    EXPECT_FALSE(partial->commit());
    EXPECT_TRUE(fs::is_empty(empty.path()));
  }
}

// A write that fails (a full device) is reported with the system's reason,
// and leaves no partial file.
TEST(CaptureWriter, AFailedWriteLeavesNothing) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const TempDir dir;
  fs::create_directories(dir.path() / "results");
  fs::create_symlink("/dev/full", dir.path() / "c.jsonl");
  const auto written = tarn_capture::write_capture(dir.path() / "c.jsonl", capture_of(varied_layout(40)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), tarn::ErrorKind::Io);
  EXPECT_TRUE(written.error().message().starts_with("could not write " + (dir.path() / "c.jsonl").string()))
      << written.error().message();
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) left.push_back(entry.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"c.jsonl", "results"}));
}

}  // namespace

// ---- The writer's direct path, against RecordWriter's ---------------------------

namespace {

using tarn_capture::detail::DirectWriter;
using tarn_capture::detail::RecordWriter;
using tarn_capture::detail::StepText;
using tarn_capture::detail::TextBuffer;

template <class T>
std::string generic_text(const T& record) {
  RecordWriter out({});
  out.write(record);
  return out.text();
}

template <class T>
std::string direct_text(const T& record) {
  TextBuffer out;
  DirectWriter writer(out);
  writer.write(record);
  EXPECT_FALSE(writer.failed());
  return std::string(out.view());
}

// Decimals at every change of length, and texts with each character that
// needs escaping at each place of short and word-sized texts.
TEST(DirectWriter, DecimalsAndPlainTextsAsTheGenericWriter) {
  std::vector<std::uint64_t> numbers{0, kMax64, kMax64 - 1, 0xFFFFFFFFu};
  for (std::uint64_t power = 1; power <= kMax64 / 10; power *= 10) {
    numbers.insert(numbers.end(), {power - 1, power, 10 * power - 1});
  }
  for (const std::uint64_t number : numbers) {
    TextBuffer out;
    out.number(number);
    EXPECT_EQ(out.view(), std::to_string(number));
  }
  for (std::size_t size = 0; size <= 19; ++size) {
    const std::string plain(size, 'a');
    EXPECT_TRUE(tarn_capture::detail::plain_text(plain)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      for (const char special : {'"', '\\', '\0', '\x1f', '\x80', '\xff'}) {
        std::string text = plain;
        text[at] = special;
        EXPECT_FALSE(tarn_capture::detail::plain_text(text)) << size << " " << at << " " << int(special);
      }
      for (const char ordinary : {' ', '!', '#', '[', ']', '\x7f'}) {
        std::string text = plain;
        text[at] = ordinary;
        EXPECT_TRUE(tarn_capture::detail::plain_text(text)) << size << " " << at << " " << int(ordinary);
      }
    }
  }
}

TEST(DirectWriter, GraphRecordsAsRecordWriterWritesThem) {
  const Capture capture = every_variant();
  const auto& schedule = capture.graph.schedule;
  const auto expect_all = [](const auto& records) {
    for (const auto& record : records) EXPECT_EQ(direct_text(record), generic_text(record));
  };
  expect_all(schedule.layouts);
  expect_all(schedule.phases);
  expect_all(schedule.allocations);
  expect_all(capture.graph.initial_buffers);
  expect_all(capture.graph.outputs);
  expect_all(capture.graph.host_inputs);
  expect_all(capture.graph.host_outputs);
  EXPECT_EQ(direct_text(schedule.peak_sram), generic_text(schedule.peak_sram));
}

// 20 tiles of the same 6 steps, whose forms the tiles share in runs, each
// tile patching texts (some to be escaped), decimals, hex and transfers,
// and long operations, so that the forms' texts outgrow what a StepText
// keeps and are made again.
tarn_runtime::ProfileLayout shared_forms_layout() {
  tarn_runtime::ProfileLayout layout;
  for (std::uint32_t t = 0; t < 20; ++t) {
    tarn_runtime::ProfileTileLayout tile{
        .physical_tile = t, .file_offset = 64 * t, .steps = {}, .boundary_samples = false};
    for (std::uint32_t k = 0; k < 6; ++k) {
      auto& made = tile.steps.emplace_back(step(k, static_cast<tarn_package::ProfileStepKind>(k % 4)));
      made.operation += std::string(StepText::kKeptBytes / 16, static_cast<char>('a' + k));
      made.metadata = {{"label", t % 3 == 0 ? "quote \" and \\ \x01" : (t % 3 == 1 ? "plain" : "caf\xc3\xa9")},
                       {"n", std::to_string(t * 1000 + k)},
                       {"same", "always"},
                       {"address", "0x" + std::to_string(t + 10)},
                       {"to", "tensor=" + std::to_string(k) + ",destination_tile=" + std::to_string(t) + ",bytes=64"},
                       {"from", "tensor=1,source_tile=" + std::to_string(t % 2) + ",bytes=" + std::to_string(k)}};
    }
    layout.tiles.push_back(std::move(tile));
  }
  return layout;
}

TEST(StepText, StepsOfSharedFormsAreTheirRecordsText) {
  const auto card = tarn_runtime::card_profile_of(shared_forms_layout()).card;
  ASSERT_LT(card.form_count(), card.step_count());
  StepText steps(card);
  // Every tile, then every tile again backwards: the first forms were dropped.
  for (const bool backwards : {false, true}) {
    for (std::size_t n = 0; n < card.tile_count(); ++n) {
      const std::size_t t = backwards ? card.tile_count() - 1 - n : n;
      for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
        TextBuffer out;
        ASSERT_TRUE(steps.put(out, t, k));
        EXPECT_EQ(out.view(), generic_text(card.materialise_step(t, k))) << "tile " << t << " step " << k;
      }
    }
  }
}

// A tile's text that cannot be written, where its form's was: named as
// RecordWriter names it; and the text of any thread count is the same.
TEST(StepText, APatchedTextThatCannotBeWrittenIsNamedAndThreadsDoNotMatter) {
  auto layout = shared_forms_layout();
  const TempDir dir;
  fs::create_directories(dir.path() / "results");
  const Capture capture = capture_of(layout);
  const auto text = tarn_capture::capture_document_json(capture);
  ASSERT_TRUE(text) << text.error().message();
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    const auto path = dir.path() / ("c" + std::to_string(threads) + ".jsonl");
    ASSERT_TRUE(tarn_capture::write_capture(path, capture, {.threads = threads}));
    std::ostringstream written;
    written << std::ifstream(path, std::ios::binary).rdbuf();
    EXPECT_EQ(written.str(), *text) << threads << " threads";
  }

  layout.tiles[13].steps[2].metadata[0].value = "bad \xc3";
  const auto refused = tarn_capture::capture_document_json(capture_of(layout));
  ASSERT_FALSE(refused);
  // The graph's 17 lines, then a tile line and a steps line per tile.
  EXPECT_EQ(refused.error().message(),
            "line " + std::to_string(17 + 2 * 13 + 2) + ": the text at /steps/2/metadata/0/value is not valid UTF-8");
}

}  // namespace
