// Reading captures: every fault of the text named by its line, its place,
// what was expected and what was found; long lines, compressed and broken
// files, pipes; the layout read straight into the card; and reads on any
// number of threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixtures.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/testing/card_matchers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn_capture::tests;
using namespace tarn_compiler;
using tarn_capture::Capture;

// Returns `text` as one complete gzip member. Tests join the results of several calls to make a
// file of several members, or cut and overwrite them to make broken ones.
std::string gzip(std::string_view text) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, since the bound depends on its settings. With at
  // least that much room a single deflate call with Z_FINISH can end the stream, so no loop is
  // needed.
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  // The cast is there because next_in is a pointer to non-const bytes unless zlib is built with
  // ZLIB_CONST; deflate does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // The buffer was sized for the worst case. total_out is what deflate really wrote, and the zeros
  // left after it must go, or they would count as bytes of the file.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Returns `text` as one zstd frame. The buffer starts at the worst-case size, and the inner call
// fills it and returns the frame's length before resize cuts it to that length.
std::string zstd(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

TEST(Capture, EveryMalformedCaptureNamesTheLineThePlaceWhatWasExpectedAndWhatWasFound) {
  // The unbroken document has to parse first. Otherwise a case below could fail for a fault that
  // all of them share, not for the one it puts in.
  ASSERT_TRUE(tarn_capture::parse_capture_document(small_document(), "c.jsonl"));
  for (const auto& [text, message] : malformed_documents()) {
    // On one thread and on three, the text in one batch and in several.
    for (const auto options :
         {tarn_capture::ReadOptions{.threads = 1}, tarn_capture::ReadOptions{.threads = 3, .batch_bytes = 4096}}) {
      SCOPED_TRACE(testing::Message() << message << " (" << options.threads << " threads)");
      const auto parsed = tarn_capture::parse_capture_document(text, "c.jsonl", options);
      EXPECT_FALSE(parsed) << message;
      // error() has a meaning only on a failed result, so a text that parsed by mistake is skipped
      // here. The EXPECT above has already recorded it, and the remaining cases still run.
      if (parsed) continue;
      EXPECT_EQ(parsed.error().message(), "c.jsonl:" + message);
      // Another format or version is told apart by its kind; all else is invalid input.
      const bool unsupported = message.starts_with("1: /version: expected format version") ||
                               message.starts_with("1: /format: expected \"tarn-capture\"");
      // The kind is worked out from the expected message, so a new case in malformed_documents()
      // needs no kind of its own unless it faults the format or version with different wording.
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
    EXPECT_FALSE(parsed) << start;
    if (parsed) continue;
    const auto& message = parsed.error().message();
    // Just the start is compared, since the rest of the wording differs with the kind of broken
    // text. The two checks below hold it to the general form: it says what was expected, and it
    // stays on one line.
    EXPECT_TRUE(message.starts_with(start)) << message;
    EXPECT_NE(message.find("expected "), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// A line longer than the reader allows is an error naming it, in whatever
// batch it falls and however the batches cut it.
TEST(Capture, ALineLongerThanTheLimitIsAnErrorNamingIt) {
  Capture capture;
  // The 300 transfers all go into one phase, which is written as one line, the second of the text.
  // The short phase after it means the long line is not the last, so its end is found by a newline
  // with more text following.
  capture.graph.schedule.phases.push_back(Phase::Exchange{std::vector<Transfer>(300, {1, 2, TensorId{3}, 100})});
  capture.graph.schedule.phases.push_back(Phase::Exchange{{{1, 2, TensorId{3}, 100}}});
  capture.host_result_path = "h.bin";
  const std::string text = *tarn_capture::capture_document_json(capture);
  // line_of keeps the "\n", which the limit does not count, so one is taken off. The same number
  // then serves as the largest limit that must pass, and one less as a limit that must fail.
  const std::size_t long_line = line_of(text, 2).size() - 1;
  // With batches of 4096 bytes the line must be longer than 12288 bytes, so that it cannot fit in
  // three of them. If the written form ever gets shorter, this stops the test before it passes
  // without cutting the line.
  ASSERT_GT(long_line, 4096u * 3);
  for (const std::size_t batch : {std::size_t{4096}, std::size_t{1} << 20}) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(testing::Message() << "batches of " << batch << " bytes, " << threads << " threads");
      const auto at_limit = tarn_capture::parse_capture_document(
          text, "c.jsonl", {.threads = threads, .batch_bytes = batch, .max_line_bytes = long_line});
      // The message after << is evaluated only when the expectation fails, so error() is not asked
      // of a good result.
      EXPECT_TRUE(at_limit) << at_limit.error().message();
      const auto over = tarn_capture::parse_capture_document(
          text, "c.jsonl", {.threads = threads, .batch_bytes = batch, .max_line_bytes = long_line - 1});
      EXPECT_FALSE(over);
      if (over) continue;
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
  // This looks for a fence with nothing after it on its line, so the example's opening fence must
  // carry no language name. The 4 added below is the length of the three backticks and the
  // newline: with open at 100 and close at 350, the text is the 246 characters from 104.
  const std::size_t open = text.find("```\n", section);
  const std::size_t close = text.find("```", open + 4);
  ASSERT_NE(close, std::string::npos);
  const auto parsed = tarn_capture::parse_capture_document(text.substr(open + 4, close - open - 4), "example");
  ASSERT_TRUE(parsed) << parsed.error().message();
  // These counts belong to the example in the documentation, so a change to the example there has
  // to be matched here.
  EXPECT_EQ(parsed->capture.graph.schedule.phases.size(), 2u);
  EXPECT_EQ(parsed->capture.profile.card.step_count(), 2u);
  EXPECT_EQ(parsed->host_result_size, 12u);
}

TEST(Capture, BadFilesHaveTheirOwnMessages) {
  const TempDir dir;
  const auto& d = dir.path();
  const std::string good = small_document();
  // small_document() states a host result of 8 bytes, and read_capture checks the file beside the
  // capture against that. Without this file the good captures below would fail too.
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

  // Half of a valid stream is sound up to its last byte, so the reader uses all of it and then
  // asks for more. That is why the expected offset is exactly the length of the cut file.
  write_text(d / "cut.jsonl.gz", gz.substr(0, gz.size() / 2));
  // The first 10 bytes are the whole gzip header as zlib writes it by default, so the fault lies
  // in the compressed data. The low three bits of 'x' (0x78) announce a stored block. Its length
  // and the complement of that length are then both read as 0x7878, which cannot match.
  write_text(d / "bad.jsonl.gz", gz.substr(0, 10) + std::string(gz.size() - 10, 'x'));
  write_text(d / "cut.jsonl.zst", zs.substr(0, zs.size() / 2));
  // This has no zstd signature, yet the message must speak of zstd data, so the format expected
  // here follows from the file's name and not from its content.
  write_text(d / "bad.jsonl.zst", std::string("not zstd at all"));
  write_text(d / "empty.jsonl.zst", "");
  // Joining an empty name leaves the folder's path with a separator at its end, so prefix + "x" is
  // the full path of x as the messages print it.
  const auto prefix = (d / "").string();
  // `message` follows the folder's path and need only be the start of the real one. For the
  // corrupt files it stops at "byte ", because the offset where the decompressor gives up is its
  // own affair; their wording is checked after the loop.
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
    EXPECT_FALSE(read) << file;
    if (read) continue;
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
  // One byte fewer than the 8 the capture states. The message names both files: the one that is
  // short, and the capture that states the size.
  write_text(d / "host-result.bin", std::string(7, '\0'));
  auto read = tarn_capture::read_capture(d / "c.jsonl");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), prefix + "host-result.bin: expected 8 bytes, as /host_result/size of " + prefix +
                                        "c.jsonl states, found 7");
  // A link that leads out of the capture's folder.
  fs::create_directories(d / "elsewhere");
  // The target has the stated 8 bytes, so its size gives no reason to refuse it and the error can
  // come only from where the link leads.
  write_text(d / "elsewhere" / "secret.bin", std::string(8, 's'));
  // Removed for the last check of this test, which reads d/c.jsonl again and must now find no host
  // result. The capture in "inside" looks in its own folder and does not depend on this file.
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

// What has no offsets (a pipe) is read front to back, either version.
TEST(Capture, APipeIsReadFrontToBack) {
  // Each version on its own: a stop ends only its own checks.
  const auto check = [](const std::string& text) {
    const TempDir dir;
    write_text(dir.path() / "host-result.bin", std::string(8, '\0'));
    const auto fifo = dir.path() / "c.jsonl";
    // Checked before the writer thread starts: a failed ASSERT returns from the lambda, and at
    // this point there is no thread left to join.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe blocks until its other end is open too, so writing and reading in turn on one
    // thread would wait for ever. The writer gets a thread of its own.
    std::thread writer([&] { write_text(fifo, text); });
    const auto read = tarn_capture::read_capture(fifo);
    // The join has to come before the ASSERT below. An early return with the thread still joinable
    // would end the whole test program through std::terminate.
    writer.join();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->host_result.size(), 8u);
  };
  {
    SCOPED_TRACE("version 2");
    check(small_document());
  }
  {
    SCOPED_TRACE("version 1");
    // Version 1 is a single JSON object, here spread over several lines, with the layout and host
    // result ahead of the graph and clock. A reader of the pipe cannot go back, so it has to cope
    // with the keys in the order they come.
    check(R"({"format":"tarn-capture","version":1,
    "profile_layout":{"tiles":[],"output_offset":0},"host_result":{"size":8,"path":"host-result.bin"},
    "graph":{"host_outputs":[],"host_inputs":[],"outputs":[],"initial_buffers":[],
      "schedule":{"peak_sram":{},"tile_count":2,"allocations":[],"phases":[],"layouts":[]}},"clock_hz":10})");
  }
}

// ---- The layout read straight into the card -------------------------------------

// The capture at `path` read back: the card equals the one card_profile_of
// makes of the layout written, and materialises to that layout.
void expect_read_as_written(const fs::path& path, const Capture& written, const tarn_runtime::ProfileLayout& layout) {
  // ASSERT returns from this helper alone, so the calling test goes on after a failed read. The
  // fields are compared one by one before the whole, so that a failure shows which of them
  // differs.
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
  // The comparison is byte for byte, so the stored file must be exactly what the writer produces.
  // A change to the written form fails here until that file is written again.
  EXPECT_EQ(*json, text.str());
}

TEST(CaptureProfile, GeneratedCapturesReadAsTheirCards) {
  // No tiles and a single tile are the edge cases; the larger counts give layouts whose step lists
  // grow and shrink from tile to tile.
  for (const std::size_t tiles : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{19}}) {
    for (const char* name : {"capture.jsonl", "capture.jsonl.zst"}) {
      // A new folder for each round, so a read cannot pick up a file left by an earlier one.
      const TempDir dir;
      fs::create_directories(dir.path() / "results");
      const auto layout = varied_layout(tiles);
      const Capture capture = capture_of(layout);
      SCOPED_TRACE(std::to_string(tiles) + " tiles, " + name);
      const auto written = tarn_capture::write_capture(dir.path() / name, capture);
      EXPECT_TRUE(written);
      if (!written) continue;
      expect_read_as_written(dir.path() / name, capture, layout);
    }
  }
}

TEST(CaptureProfile, StepsOutOfPositionAreReadIntoTheCard) {
  auto layout = varied_layout(19);
  // The step at position 1 now claims number 7, so its number can no longer be told from its place
  // in the list. The change is made before capture_of, so the card is built with it. at() throws
  // if the fixture ever gives this tile fewer than two steps.
  layout.tiles[12].steps.at(1).local_index = 7;
  const Capture capture = capture_of(layout);
  const TempDir dir;
  fs::create_directories(dir.path() / "results");
  ASSERT_TRUE(tarn_capture::write_capture(dir.path() / "capture.jsonl", capture));
  const auto read = tarn_capture::read_capture(dir.path() / "capture.jsonl");
  ASSERT_TRUE(read) << read.error().message();
  // Comparing tile by tile first lets a failure name the tile. The full comparison at the end of
  // the test would say only that the two cards differ.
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
  // The card still holds 3 tiles while the layout now lists 2.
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
  // An empty message means the exact wording is not fixed here. Such a case still has to fail, on
  // one line, with a path in the folder, and to agree with the parser in memory where that fails
  // as well.
  cases.push_back({misnumbered.substr(0, misnumbered.size() - 40), ""});
  // Broken text in a step's metadata.
  const std::size_t metadata = good.find("\"metadata\":[", good.find("{\"steps\""));
  cases.push_back({good.substr(0, metadata) + "\"metadata\":[o}\n", ""});
  // The host result: missing, and shorter than the capture states.
  cases.push_back({replaced(good, "\"host-result.bin\"", "\"missing.bin\""), ""});
  // The file has 8 bytes, so a stated 9 makes it one short although the text itself is valid.
  cases.push_back({replaced(good, "\"size\":8", "\"size\":9"), ""});
  // The parser in memory is given the file's full path as its name, so that both messages begin
  // alike and can be compared whole.
  const std::string name = (d / "c.jsonl").string();
  for (const auto& [text, message] : cases) {
    write_text(d / "c.jsonl", text);
    const auto read = tarn_capture::read_capture(d / "c.jsonl");
    EXPECT_FALSE(read) << message;
    if (read) continue;
    // Only the folder is required at the start, because a wrong host result may be reported under
    // its own path and not the capture's.
    EXPECT_TRUE(read.error().message().starts_with((d / "").string())) << read.error().message();
    EXPECT_EQ(read.error().message().find('\n'), std::string::npos) << read.error().message();
    // parse_capture_document needs no host result file, so the texts that are wrong only in that
    // respect parse here and have no second message to compare with.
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

// However many threads read, and however the text is cut into batches, the
// card is the same table for table, and a bad capture's error is the
// lowest failing line's.
TEST(Capture, ReadsWithAnyThreadCountAreIdentical) {
  const TempDir dir;
  fs::create_directories(dir.path() / "results");
  const Capture capture = capture_of(varied_layout(300));
  // Each file on its own: a stop ends only its own checks.
  const auto check = [&](const char* name) {
    ASSERT_TRUE(tarn_capture::write_capture(dir.path() / name, capture));
    // The read on one thread is the reference. It is held against the capture that was written,
    // and the other reads are then held against it.
    const auto one = tarn_capture::read_capture(dir.path() / name, {.threads = 1, .batch_bytes = 4096});
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, capture);
    // Turning written_form off must change nothing in the result, even for text that this library
    // wrote itself.
    const auto general = tarn_capture::read_capture(dir.path() / name, {.threads = 2, .written_form = false});
    ASSERT_TRUE(general) << general.error().message();
    EXPECT_EQ(*general, *one);
    for (const std::size_t threads : {std::size_t{2}, std::size_t{3}}) {
      const auto more = tarn_capture::read_capture(dir.path() / name, {.threads = threads, .batch_bytes = 4096});
      EXPECT_TRUE(more) << threads << " threads: " << more.error().message();
      if (!more) continue;
      EXPECT_EQ(*more, *one) << threads << " threads";
      tarn_runtime::tests::expect_same_card(more->profile, one->profile);
    }
  };
  for (const char* name : {"c.jsonl", "c.jsonl.zst"}) {
    SCOPED_TRACE(name);
    check(name);
  }
  // Two faults, far apart: the first stands, whoever meets which first.
  std::string text = *tarn_capture::capture_document_json(capture);
  // Despite its name, `late` is the earlier of the two faults. An Idle step must lie between the
  // half and the three-quarter mark, or both searches would find the same place.
  const std::size_t late = text.find("\"kind\":\"Idle\"", text.size() / 2);
  // The further fault is put in first: the new text is 12 characters for the old 13, and a change
  // behind `late` leaves that offset valid.
  text.replace(text.find("\"kind\":\"Idle\"", text.size() * 3 / 4), 13, "\"kind\":\"Nap\"");
  text.replace(late, 13, "\"kind\":\"Zzz\"");
  const std::size_t line =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(late), '\n')) + 1;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    const auto parsed =
        tarn_capture::parse_capture_document(text, "c.jsonl", {.threads = threads, .batch_bytes = 4096});
    EXPECT_FALSE(parsed) << threads << " threads";
    if (parsed) continue;
    EXPECT_TRUE(parsed.error().message().starts_with("c.jsonl:" + std::to_string(line) + ": /steps/"))
        << parsed.error().message();
    // "Zzz" marks the earlier fault and "Nap" the further one, so this shows which of them was
    // reported even when another thread reached the further one first.
    EXPECT_NE(parsed.error().message().find("found \"Zzz\""), std::string::npos) << parsed.error().message();
  }
}

}  // namespace
