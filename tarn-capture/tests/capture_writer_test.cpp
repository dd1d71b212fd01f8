// CaptureWriter: a capture written as it is made, and writes that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "capture_fixtures.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/runtime/card_layout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn_capture::tests;
using tarn_capture::Capture;

// A capture written as it is made, tiles and host result in pieces, is the
// capture write_capture writes; one left incomplete leaves nothing.
TEST(CaptureWriter, WrittenInPiecesIsTheWholeCapture) {
  // The temporary folder holds both captures, and "results" is made first because the host result
  // paths lead into it.
  const TempDir dir;
  fs::create_directories(dir.path() / "results");
  const auto layout = varied_layout(19);
  const Capture capture = capture_of(layout);
  ASSERT_TRUE(tarn_capture::write_capture(dir.path() / "whole.jsonl", capture));

  // The head line states the host result's size and the tile and step counts ahead of the tiles
  // themselves, so a writer fed in pieces has to be told the totals before the first piece
  // arrives. They are the promise that commit checks.
  const tarn_capture::CaptureStart start{.clock_hz = capture.clock_hz,
                                         .host_result_path = "results/pieces.bin",
                                         .host_result_size = capture.host_result.size(),
                                         .output_offset = capture.profile.layout.output_offset,
                                         .tiles = layout.tiles.size(),
                                         .steps = capture.profile.card.step_count()};
  auto writer = tarn_capture::CaptureWriter::create(dir.path() / "pieces.jsonl", capture.graph, start);
  ASSERT_TRUE(writer) << writer.error().message();
  // With 19 tiles the pieces are [0, 7), [7, 14) and [14, 19). The min stops the last one at 19
  // instead of 21, so a short final piece is covered too.
  for (std::size_t first = 0; first < layout.tiles.size(); first += 7) {
    const std::size_t end = std::min(layout.tiles.size(), first + 7);
    tarn_runtime::ProfileLayout piece{.output_offset = layout.output_offset, .tiles = {}};
    piece.tiles.assign(layout.tiles.begin() + static_cast<std::ptrdiff_t>(first),
                       layout.tiles.begin() + static_cast<std::ptrdiff_t>(end));
    // Each piece becomes a card of its own, whose tiles are numbered from zero again, yet the
    // joined text has to equal that of one card for all 19 tiles.
    const auto card = tarn_runtime::card_profile_of(piece);
    ASSERT_TRUE(writer->write_tiles(card.card, card.layout.tiles));
  }
  const std::span<const std::uint8_t> host(capture.host_result);
  // The split at one byte needs a host result that is not empty, since first(1) on an empty span
  // is undefined.
  ASSERT_TRUE(writer->write_host_result(host.first(1)));
  ASSERT_TRUE(writer->write_host_result(host.subspan(1)));
  // Until commit succeeds the final name must not exist, even though all the data has been handed
  // over.
  EXPECT_FALSE(fs::exists(dir.path() / "pieces.jsonl"));
  ASSERT_TRUE(writer->commit());
  // Binary mode keeps the bytes untranslated. A file that cannot be opened reads as empty text.
  auto text = [](const fs::path& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
  };
  // The host result path is the one intended difference between the two captures, so it is swapped
  // before the bytes are compared.
  EXPECT_EQ(text(dir.path() / "pieces.jsonl"),
            replaced(text(dir.path() / "whole.jsonl"), "results/run.bin", "results/pieces.bin"));

  // Incomplete, or given more than it stated: refused, and nothing left.
  const TempDir empty;
  // Each way on its own: a stop ends only its own checks.
  const auto check = [&](bool more) {
    auto partial = tarn_capture::CaptureWriter::create(
        empty.path() / "c.jsonl", capture.graph,
        {.host_result_path = "h.bin", .host_result_size = 1, .tiles = 1, .steps = 2});
    ASSERT_TRUE(partial);
    // Two tiles exceed the single one stated. One tile matches that count, but this layout's first
    // tile has no steps, so two steps and one host byte are still owed at commit.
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
    // A refusal is final: a commit after it must fail as well, whichever call was refused first.
    EXPECT_FALSE(partial->commit());
    // The writer is still in scope here, so its files must already be gone before its destructor
    // runs.
    EXPECT_TRUE(fs::is_empty(empty.path()));
  };
  for (const bool more : {false, true}) {
    SCOPED_TRACE(more ? "more tiles than stated" : "incomplete");
    check(more);
  }
}

// A write that fails (a full device) is reported with the system's reason,
// and leaves no partial file.
TEST(CaptureWriter, AFailedWriteLeavesNothing) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const TempDir dir;
  fs::create_directories(dir.path() / "results");
  // Opening /dev/full succeeds and writing to it reports a full device, so the error arises in the
  // write and not in the open.
  fs::create_symlink("/dev/full", dir.path() / "c.jsonl");
  const auto written = tarn_capture::write_capture(dir.path() / "c.jsonl", capture_of(varied_layout(40)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), tarn::ErrorKind::Io);
  EXPECT_TRUE(written.error().message().starts_with("could not write " + (dir.path() / "c.jsonl").string()))
      << written.error().message();
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) left.push_back(entry.path().filename());
  // Directory iteration has no fixed order. After sorting, exactly the link and the folder made
  // above may remain: no temporary name and no host result.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"c.jsonl", "results"}));
}

}  // namespace
