// profile_card and decode_card on random schedules, programs and layouts:
// the card must equal profiling each program with profile_steps (every
// tile's materialised records and boundaries, or the internal stop of the
// first program that stops), for any number of threads; decoding the card
// must equal ProfileLayout::decode of the materialised layout (the values,
// or the same error message, or an internal stop in both); and the card
// card_profile_of makes of that layout must hold the materialised steps as
// the profiled card holds them, and, with local indices changed at random,
// still decode as ProfileLayout::decode decodes the layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "profile_card/generator.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/runtime/profile_steps.hpp"

namespace {

using tarn_runtime::ProfileGranularity;

void check_layout_card(const tarn_runtime::ProfileLayout& layout, const tarn_runtime::CardProfile& card,
                       std::size_t threads) {
  const auto of_layout = tarn_runtime::card_profile_of(layout, {.threads = threads});
  const auto& from = of_layout.card;
  FUZZ_REQUIRE(from.step_count() == card.step_count() && from.text_count() == card.text_count() &&
                   from.form_count() == card.form_count() && from.patch_count() == card.patch_count(),
               "card of the layout has other tables");
  for (std::uint32_t id = 0; id < card.text_count(); ++id) FUZZ_REQUIRE(from.text(id) == card.text(id), "texts differ");
  FUZZ_REQUIRE(std::ranges::equal(from.step_forms(), card.step_forms()) &&
                   std::ranges::equal(from.step_patches(), card.step_patches()),
               "card of the layout holds its steps otherwise");
  for (std::size_t t = 0; t < card.tile_count(); ++t) {
    FUZZ_REQUIRE(from.materialise(t).steps == layout.tiles[t].steps, "card of the layout differs");
  }
}

// Any layout makes a card: with local indices that are not their positions,
// the card's views and decode_card give what ProfileLayout::decode gives.
void check_any_layout(FuzzedDataProvider& in, tarn_runtime::ProfileLayout layout, std::span<const std::byte> output,
                      std::size_t threads) {
  for (auto& tile : layout.tiles) {
    for (auto& step : tile.steps) {
      if (in.ConsumeBool()) step.local_index = in.ConsumeIntegral<std::uint32_t>();
    }
  }
  const auto of_layout = tarn_runtime::card_profile_of(layout, {.threads = threads});
  const auto expected = tarn_fuzz::call([&] { return tarn_runtime::ProfileLayout::decode(layout, output, 7); });
  const auto decoded =
      tarn_fuzz::call([&] { return tarn_runtime::decode_card(of_layout.card, of_layout.layout, output, 7); });
  FUZZ_REQUIRE(decoded.fault == expected.fault, "any layout: decode stops differ");
  if (expected.stopped()) return;
  FUZZ_REQUIRE(tarn_fuzz::message_of(*decoded.value) == tarn_fuzz::message_of(*expected.value),
               "any layout: decode errors differ");
  if (!*expected.value) return;
  const auto& report = **expected.value;
  const auto& samples = **decoded.value;
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    for (std::size_t k = 0; k < layout.tiles[t].steps.size(); ++k) {
      const auto& sample = report.tiles[t].samples[k];
      const std::size_t n = of_layout.card.first_step(t) + k;
      FUZZ_REQUIRE(of_layout.card.materialise_step(t, k) == sample.step &&
                       samples.start_cycles()[n] == sample.start_cycle && samples.end_cycles()[n] == sample.end_cycle,
                   "any layout: the card's sample differs");
    }
  }
}

void check_decode(FuzzedDataProvider& in, const tarn_runtime::CardProfile& card, std::size_t threads) {
  tarn_runtime::CardProfileLayout card_layout{.output_offset = in.ConsumeIntegralInRange<std::size_t>(0, 40),
                                              .tiles = {}};
  tarn_runtime::ProfileLayout layout{.output_offset = card_layout.output_offset, .tiles = {}};
  for (std::size_t t = 0; t < card.tile_count(); ++t) {
    const tarn_runtime::CardTileLayout tile{
        .physical_tile = in.ConsumeIntegral<std::uint8_t>(),
        .file_offset = in.ConsumeBool() ? std::numeric_limits<std::size_t>::max() - in.ConsumeIntegral<std::uint8_t>()
                                        : in.ConsumeIntegralInRange<std::size_t>(0, 200),
        .boundary_samples = in.ConsumeBool()};
    card_layout.tiles.push_back(tile);
    layout.tiles.push_back({.physical_tile = tile.physical_tile,
                            .file_offset = tile.file_offset,
                            .steps = card.materialise(t).steps,
                            .boundary_samples = tile.boundary_samples});
  }
  check_layout_card(layout, card, threads);
  const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 400));
  const auto output = std::as_bytes(std::span(bytes));
  check_any_layout(in, layout, output, threads);
  const auto expected = tarn_fuzz::call([&] { return tarn_runtime::ProfileLayout::decode(layout, output, 7); });
  const auto decoded = tarn_fuzz::call([&] { return tarn_runtime::decode_card(card, card_layout, output, 7); });
  FUZZ_REQUIRE(decoded.fault == expected.fault, "decode stops differ: " + decoded.fault + " / " + expected.fault);
  if (expected.stopped()) return;
  const auto& report = *expected.value;
  const auto& samples = *decoded.value;
  FUZZ_REQUIRE(tarn_fuzz::message_of(samples) == tarn_fuzz::message_of(report),
               "decode errors differ: " + tarn_fuzz::message_of(samples) + " / " + tarn_fuzz::message_of(report));
  if (!report) return;
  FUZZ_REQUIRE(samples->clock_hz() == report->clock_hz && samples->size() == card.step_count(), "decoded sizes");
  for (std::size_t t = 0; t < card.tile_count(); ++t) {
    for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
      const auto& sample = report->tiles[t].samples[k];
      const std::size_t n = card.first_step(t) + k;
      FUZZ_REQUIRE(samples->start_cycles()[n] == sample.start_cycle && samples->end_cycles()[n] == sample.end_cycle,
                   "decoded values differ");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto [scheduled, programs] = tarn_fuzz::profile_card::make_card(in);
  const auto granularity = static_cast<ProfileGranularity>(in.ConsumeIntegralInRange<int>(0, 2));
  const std::size_t threads = in.ConsumeIntegralInRange<std::size_t>(1, 3);

  // Each program on its own; the first stop is the card's.
  std::vector<tarn_runtime::ProfileSteps> expected;
  std::string first_fault;
  for (const auto& tile_program : programs) {
    auto one = tarn_fuzz::call([&] { return tarn_runtime::profile_steps(scheduled, tile_program, granularity); });
    if (one.stopped()) {
      first_fault = one.fault;
      break;
    }
    expected.push_back(std::move(*one.value));
  }
  const auto card = tarn_fuzz::call(
      [&] { return tarn_runtime::profile_card(scheduled, programs, granularity, {.threads = threads}); });
  FUZZ_REQUIRE(card.fault == first_fault, "card stop differs: '" + card.fault + "' / '" + first_fault + "'");
  if (card.stopped()) return 0;
  FUZZ_REQUIRE(card.value->tile_count() == programs.size(), "card tile count");
  for (std::size_t t = 0; t < programs.size(); ++t) {
    FUZZ_REQUIRE(card.value->materialise(t) == expected[t], "card tile " + std::to_string(t) + " differs");
  }
  check_decode(in, *card.value, threads);
  return 0;
}
