// StepText: a step's text made from its form's, against the record's own
// text; a patched text that cannot be written; any thread count.
#include "step_text.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "capture_fixtures.hpp"
#include "direct_writer.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/runtime/card_layout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn_capture::tests;
using tarn_capture::Capture;
using tarn_capture::detail::StepText;
using tarn_capture::detail::TextBuffer;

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
    const auto wrote = tarn_capture::write_capture(path, capture, {.threads = threads});
    EXPECT_TRUE(wrote) << threads << " threads";
    if (!wrote) continue;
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
