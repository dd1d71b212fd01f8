#include "tarn/capture/capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "tarn/runtime/card_profile.hpp"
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
  for (const char* name : {"capture.json", "capture.json.gz", "capture.json.zst"}) {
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

TEST(Capture, DocumentRoundTripsInMemoryAndKeepsLargeIntegersExact) {
  const Capture capture = every_variant();
  const auto json = tarn_capture::capture_document_json(capture);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_NE(json->find("\"live_until\":18446744073709551615"), std::string::npos);
  EXPECT_TRUE(json->starts_with(R"({"format":"tarn-capture","version":1,)"));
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
  const std::string recorded = R"("steps":[{"local_index":0,"phase":0,"epoch":4294967295,"operation":)"
                               R"("\u0000\u0001\b\t\n\u000B\f\r\u001B\u001F \"q\" \\ / )"
                               "\x7f"
                               R"(","kind":"Compute","kernel":")"
                               "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"
                               R"(","metadata":[{"name":"k\"\\\u0002","value":"v)"
                               "\xc3\xa9"
                               R"(\u001E"}]}],"boundary_samples":false}]}})"
                               "\n";
  ASSERT_NE(json->find("\"steps\""), std::string::npos);
  EXPECT_EQ(json->substr(json->find("\"steps\"")), recorded);
  unusual.metadata = {{"ok", "x"}, {"bad \xc3", "y"}};
  layout.tiles[0].steps = {unusual};
  capture.profile = tarn_runtime::card_profile_of(layout);
  const auto refused = tarn_capture::capture_document_json(capture);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the text at /profile_layout/tiles/0/steps/0/metadata/1/name is not valid UTF-8");
}

TEST(Capture, KeysInAnyOrderAndEscapedKeysAreAccepted) {
  const std::string text = R"({"format":"tarn-capture","version":1,
    "profile_layout":{"tiles":[],"output_offset":0},
    "host_result":{"size":0,"path":"h.bin"},
    "graph":{"host_outputs":[],"host_inputs":[],"outputs":[],"initial_buffers":[],
      "schedule":{"peak_sram":{},"tile_count":2,"allocations":[],"phases":[
        {"Compute":{"commands":[],"op":5}},{"Exchange":{"transfers":[]}}],"layouts":[]}},
    "clock_h\u007a":10})";
  const auto parsed = tarn_capture::parse_capture_document(text, "mem");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->capture.clock_hz, 10u);
  EXPECT_EQ(parsed->capture.graph.schedule.tile_count, 2u);
  EXPECT_EQ(std::get<Phase::Compute>(parsed->capture.graph.schedule.phases[0]).op, OpId{5});
}

TEST(Capture, WriterRefusesWhatJsonCannotCarryAndUnsafePaths) {
  Capture capture = every_variant();
  capture.graph.host_inputs[1].name = "bad \xff";
  auto json = tarn_capture::capture_document_json(capture);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "the text at /graph/host_inputs/1/name is not valid UTF-8");

  capture = every_variant();
  capture.host_result_path = "../outside.bin";
  const TempDir dir;
  const auto written = tarn_capture::write_capture(dir.path() / "c.json", capture);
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

// A small valid document to break in one place per case.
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

struct MalformedCase {
  std::string text;
  std::string message;  // after the file's name
};

// One fault per document, each in a different place of small_document().
std::vector<MalformedCase> malformed_documents() {
  const std::string good = small_document();
  const std::string transfer = "/graph/schedule/phases/0/Exchange/transfers/0";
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
       "/graph/schedule/phases/0: expected one of the variants \"Exchange\", \"Compute\", found \"Exchang\""},
      {replaced(good, "{\"Home\":{}}", "{\"Home\":{},\"ExchangeStaging\":{\"phase\":1}}"),
       "/graph/schedule/allocations/0/kind: expected an object with one key, the variant's name, found a second key "
       "\"ExchangeStaging\""},
      {replaced(good, "{\"Home\":{}}", "{}"),
       "/graph/schedule/allocations/0/kind: expected an object with one key, the variant's name, found an empty "
       "object"},
      {replaced(good, "\"kind\":\"Idle\"", "\"kind\":\"Sleep\""),
       "/profile_layout/tiles/0/steps/0/kind: expected one of \"Exchange\", \"Compute\", \"Synchronization\", "
       "\"Idle\", found \"Sleep\""},
      {replaced(good, "\"bytes\":100", "\"bytes\":100,\"bytes\":100"),
       transfer + "/bytes: expected each key once, found \"bytes\" a second time"},
      {replaced(good, ",\"bytes\":100", ""), transfer + ": expected the key \"bytes\", found an object without it"},
      {replaced(good, "\"bytes\":100", "\"bytes\":100,\"byte\":1"),
       transfer + ": expected one of the keys \"source_tile\", \"destination_tile\", \"tensor\", \"bytes\", found "
                  "\"byte\""},
      {replaced(good, "\"version\":1", "\"version\":2"), "/version: expected format version 1, found 2"},
      {replaced(good, "\"tarn-capture\"", "\"other\""), "/format: expected \"tarn-capture\", found \"other\""},
      {replaced(good, "{\"format\":\"tarn-capture\",\"version\":1,", "{\"version\":1,\"format\":\"tarn-capture\","),
       "/version: expected \"format\" as the first key, found \"version\""},
      {replaced(good, "\"path\":\"host-result.bin\"", "\"path\":\"../host-result.bin\""),
       "/host_result/path: expected a relative path inside the capture's folder, found \"../host-result.bin\""},
      {replaced(good, "\"path\":\"host-result.bin\"", "\"path\":\"/etc/passwd\""),
       "/host_result/path: expected a relative path inside the capture's folder, found \"/etc/passwd\""},
      {replaced(good, "\"peak_sram\":{}", "\"peak_sram\":{\"007\":1}"),
       "/graph/schedule/peak_sram/007: expected a tile number from 0 to 65535 as the key, found \"007\""},
      {replaced(good, "\"boundary_samples\":false", "\"boundary_samples\":0"),
       "/profile_layout/tiles/0/boundary_samples: expected true or false, found 0"},
      {replaced(good, "\"metadata\":[", "\"metadata\":{"),
       "/profile_layout/tiles/0/steps/0/metadata: expected an array, found an object"},
      {"[1]", "the document: expected an object, found an array"},
      {good + "{}", "the document: expected the end of the document, found more text"},
  };
}

TEST(Capture, EveryMalformedDocumentNamesThePlaceWhatWasExpectedAndWhatWasFound) {
  ASSERT_TRUE(tarn_capture::parse_capture_document(small_document(), "c.json"));
  for (const auto& [text, message] : malformed_documents()) {
    const auto parsed = tarn_capture::parse_capture_document(text, "c.json");
    ASSERT_FALSE(parsed) << message;
    const std::string expected = message.starts_with("/") ? "c.json: " + message : "c.json: " + message;
    EXPECT_EQ(parsed.error().message(), expected);
    // Another format or version is told apart by its kind; all else is invalid input.
    const bool unsupported = message.starts_with("/version: expected format version") ||
                             message.starts_with("/format: expected \"tarn-capture\"");
    const auto kind = unsupported ? tarn::ErrorKind::UnsupportedVersion : tarn::ErrorKind::InvalidInput;
    EXPECT_EQ(parsed.error().kind(), kind) << message;
  }
}

TEST(Capture, BrokenJsonTextIsOneLineNamingTheFile) {
  const std::string good = small_document();
  for (const std::string& text :
       {good.substr(0, good.size() / 2), good.substr(0, 1), std::string(), replaced(good, "\"Idle\"", "\"Id\xff\"")}) {
    const auto parsed = tarn_capture::parse_capture_document(text, "c.json");
    ASSERT_FALSE(parsed);
    const auto& message = parsed.error().message();
    EXPECT_TRUE(message.starts_with("c.json: ")) << message;
    EXPECT_NE(message.find("expected "), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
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

TEST(Capture, BadFilesHaveTheirOwnMessages) {
  const TempDir dir;
  const auto& d = dir.path();
  const std::string good = small_document();
  write_text(d / "host-result.bin", std::string(8, '\0'));
  const auto gz = gzip(good);
  const auto zs = zstd(good);
  write_text(d / "good.json.gz", gz);
  write_text(d / "good.json.zst", zs);
  ASSERT_TRUE(tarn_capture::read_capture(d / "good.json.gz"));
  ASSERT_TRUE(tarn_capture::read_capture(d / "good.json.zst"));

  write_text(d / "cut.json.gz", gz.substr(0, gz.size() / 2));
  write_text(d / "bad.json.gz", gz.substr(0, 10) + std::string(gz.size() - 10, 'x'));
  write_text(d / "cut.json.zst", zs.substr(0, zs.size() / 2));
  write_text(d / "bad.json.zst", std::string("not zstd at all"));
  const auto prefix = (d / "").string();
  struct Case {
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cut.json.gz",
       "cut.json.gz: byte " + std::to_string(gz.size() / 2) + ": expected more gzip data, found the end of the file"},
      {"bad.json.gz", "bad.json.gz: byte "},
      {"cut.json.zst",
       "cut.json.zst: byte " + std::to_string(zs.size() / 2) + ": expected more zstd data, found the end of the file"},
      {"bad.json.zst", "bad.json.zst: byte "},
      {"none.json", "none.json: could not open it: No such file or directory"},
  };
  for (const auto& [file, message] : cases) {
    const auto read = tarn_capture::read_capture(d / file);
    ASSERT_FALSE(read) << file;
    EXPECT_TRUE(read.error().message().starts_with(prefix + message)) << read.error().message();
    // A file that cannot be opened is an I/O failure; corrupt data is the input's.
    EXPECT_EQ(read.error().kind(), file == "none.json" ? tarn::ErrorKind::Io : tarn::ErrorKind::InvalidInput) << file;
  }
  EXPECT_NE(tarn_capture::read_capture(d / "bad.json.gz").error().message().find("expected gzip data, found corrupt"),
            std::string::npos);
  EXPECT_NE(tarn_capture::read_capture(d / "bad.json.zst").error().message().find("expected zstd data, found corrupt"),
            std::string::npos);

  // The host result: short, then missing.
  write_text(d / "c.json", good);
  write_text(d / "host-result.bin", std::string(7, '\0'));
  auto read = tarn_capture::read_capture(d / "c.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            prefix + "host-result.bin: expected 8 bytes, as /host_result/size of " + prefix + "c.json states, found 7");
  // A link that leads out of the capture's folder.
  fs::create_directories(d / "elsewhere");
  write_text(d / "elsewhere" / "secret.bin", std::string(8, 's'));
  fs::remove(d / "host-result.bin");
  fs::create_directories(d / "inside");
  write_text(d / "inside" / "c.json", good);
  fs::create_symlink(d / "elsewhere" / "secret.bin", d / "inside" / "host-result.bin");
  read = tarn_capture::read_capture(d / "inside" / "c.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), prefix +
                                        "inside/c.json: /host_result/path: expected a file inside the capture's "
                                        "folder, found " +
                                        prefix + "inside/host-result.bin, which leads outside it");
  read = tarn_capture::read_capture(d / "c.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), prefix + "c.json: /host_result/path: expected a host result file, found no file " +
                                        prefix + "host-result.bin");
}

// A plain file is read in place, mapped: the parser reads up to its padding
// past the end, which for a file ending at or near a page boundary lies on
// the page after the file's last one. Those bytes must be there, and zero.
TEST(Capture, AFileReadInPlaceMayEndAnywhereOnItsLastPage) {
  const TempDir dir;
  write_text(dir.path() / "host-result.bin", std::string(8, '\0'));
  const std::string good = small_document();
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_LT(good.size(), page);
  for (const std::size_t size : {page - 64, page - 63, page - 1, page, page + 1, 2 * page}) {
    const auto path = dir.path() / ("c" + std::to_string(size) + ".json");
    write_text(path, good + std::string(size - good.size(), ' '));
    const auto bytes = tarn_capture::detail::read_whole_file(path, 64);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_TRUE(bytes->mapped());
    ASSERT_EQ(bytes->size(), size);
    EXPECT_GE(bytes->capacity(), size + 64);
    EXPECT_EQ(std::string_view(bytes->data() + size, 64), std::string(64, '\0')) << size;
    EXPECT_TRUE(tarn_capture::read_capture(path)) << size;
    // Cut after a number that ends the file: parsing the number reads on
    // into the padding, and the reader reports the end of the text.
    const auto cut = dir.path() / ("cut" + std::to_string(size) + ".json");
    const std::string head = R"({"format":"tarn-capture","version":1,"clock_hz":)";
    write_text(cut, head + std::string(size - head.size() - 4, ' ') + "1234");
    const auto read = tarn_capture::read_capture(cut);
    ASSERT_FALSE(read) << size;
    EXPECT_TRUE(read.error().message().starts_with(cut.string() + ": ")) << read.error().message();
  }
}

// What cannot be mapped (a pipe here) is read into a buffer instead.
TEST(Capture, AFileThatCannotBeMappedIsRead) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string good = small_document();
  ASSERT_EQ(::write(ends[1], good.data(), good.size()), static_cast<::ssize_t>(good.size()));
  ::close(ends[1]);
  const auto bytes = tarn_capture::detail::read_whole_file("/proc/self/fd/" + std::to_string(ends[0]), 64);
  ::close(ends[0]);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_FALSE(bytes->mapped());
  EXPECT_EQ(bytes->view(), good);
  EXPECT_EQ(std::string_view(bytes->data() + good.size(), 64), std::string(64, '\0'));
  EXPECT_TRUE(tarn_capture::parse_capture_document(bytes->view(), "pipe"));
}

TEST(Capture, TheProjectsSmallCaptureReadsAndWritesBackEqual) {
  const auto read = tarn_capture::read_capture(fs::path(TARN_CAPTURE_DATA) / "small" / "capture.json");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(read->profile.layout.tiles.empty());
  const TempDir dir;
  ASSERT_TRUE(tarn_capture::write_capture(dir.path() / "again.json.zst", *read));
  const auto again = tarn_capture::read_capture(dir.path() / "again.json.zst");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *read);
}

// ---- The layout read straight into the card -------------------------------------

using tarn_runtime::tests::expect_same_card;

// The capture at `path` read back: the card is the one card_profile_of makes
// of the layout written, table for table, and materialises to that layout.
void expect_read_as_written(const fs::path& path, const Capture& written, const tarn_runtime::ProfileLayout& layout) {
  const auto read = tarn_capture::read_capture(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->graph, written.graph);
  EXPECT_EQ(read->clock_hz, written.clock_hz);
  EXPECT_EQ(read->host_result_path, written.host_result_path);
  EXPECT_EQ(read->host_result, written.host_result);
  expect_same_card(read->profile, tarn_runtime::card_profile_of(layout));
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
  const fs::path path = fs::path(TARN_CAPTURE_DATA) / "small" / "capture.json";
  const auto read = tarn_capture::read_capture(path);
  ASSERT_TRUE(read) << read.error().message();
  // Its layout's card, whichever way it is made; and written from the card,
  // the document is the project's own text.
  const auto layout = tarn_runtime::materialise_layout(read->profile);
  expect_same_card(read->profile, tarn_runtime::card_profile_of(layout));
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  const auto json = tarn_capture::capture_document_json(*read);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, text.str());
}

TEST(CaptureProfile, GeneratedCapturesReadAsTheirCards) {
  for (const std::size_t tiles : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{19}}) {
    for (const char* name : {"capture.json", "capture.json.zst"}) {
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
  ASSERT_TRUE(tarn_capture::write_capture(dir.path() / "capture.json", capture));
  const auto read = tarn_capture::read_capture(dir.path() / "capture.json");
  ASSERT_TRUE(read) << read.error().message();
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    EXPECT_EQ(read->profile.card.materialise(t).steps, layout.tiles[t].steps) << "tile " << t;
  }
  EXPECT_EQ(read->graph, capture.graph);
  EXPECT_EQ(read->host_result, capture.host_result);
  expect_read_as_written(dir.path() / "capture.json", capture, layout);
}

// A card whose tiles the layout does not list one for one cannot be written.
TEST(CaptureProfile, TheWriterRefusesALayoutForAnotherCard) {
  Capture capture = capture_of(varied_layout(3));
  capture.profile.layout.tiles.pop_back();
  const auto json = tarn_capture::capture_document_json(capture);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "the text at /profile_layout/tiles does not list the card's tiles one for one");
}

// Faults the file reader meets: those of the document give the message of
// the same text read in memory.
TEST(CaptureProfile, BadInputGetsTheDocumentsMessages) {
  const TempDir dir;
  const auto& d = dir.path();
  write_text(d / "host-result.bin", std::string(8, '\0'));
  std::vector<MalformedCase> cases = malformed_documents();
  const std::string good = small_document();
  // Faults past a step numbered out of position.
  const std::string misnumbered = replaced(good, "\"local_index\":0", "\"local_index\":1");
  cases.push_back({replaced(misnumbered, "\"boundary_samples\":false", "\"boundary_samples\":0"),
                   "/profile_layout/tiles/0/boundary_samples: expected true or false, found 0"});
  cases.push_back({misnumbered + "{}", "the document: expected the end of the document, found more text"});
  cases.push_back({misnumbered.substr(0, misnumbered.size() - 40), ""});
  // Broken text in a step's metadata, where how far the parser gets depends
  // on how the list is walked (counted first, or not).
  const std::size_t metadata = good.find("\"metadata\":[", good.find("\"profile_layout\""));
  cases.push_back({good.substr(0, metadata) + "\"metadata\":[o}", ""});
  // The host result: missing, and shorter than the document states.
  cases.push_back({replaced(good, "\"host-result.bin\"", "\"missing.bin\""), ""});
  cases.push_back({replaced(good, "\"size\":8", "\"size\":9"), ""});
  cases.push_back({"", ""});
  const std::string name = (d / "c.json").string();
  for (const auto& [text, message] : cases) {
    write_text(d / "c.json", text);
    const auto read = tarn_capture::read_capture(d / "c.json");
    ASSERT_FALSE(read) << message;
    EXPECT_TRUE(read.error().message().starts_with((d / "").string())) << read.error().message();
    EXPECT_EQ(read.error().message().find('\n'), std::string::npos) << read.error().message();
    if (const auto parsed = tarn_capture::parse_capture_document(text, name); !parsed) {
      EXPECT_EQ(read.error().message(), parsed.error().message());
      EXPECT_EQ(read.error().kind(), parsed.error().kind());
    }
    if (!message.empty()) {
      EXPECT_EQ(read.error().message(), name + ": " + message);
    }
  }
  EXPECT_FALSE(tarn_capture::read_capture(d / "absent.json"));
}

}  // namespace
