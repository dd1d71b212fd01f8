/*
 * Turns hand-written steps into a card and its samples by writing the raw bytes a run would have
 * left and letting the runtime decode them. The layout and the bytes are built side by side, tile
 * by tile, and must agree on offsets, step order and sample form. The card is then derived from
 * the layout, and the samples are decoded against that card.
 */
#include "hand_card.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_report::testing {
namespace {

// Writes the lowest byte first: 0x01020304 becomes 04 03 02 01.
void put(std::vector<std::byte>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
}

}  // namespace

Card make_card(const std::vector<Tile>& tiles, std::uint64_t clock_hz) {
  tarn_runtime::ProfileLayout layout;
  std::vector<std::byte> host_result;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const Tile& tile = tiles[t];
    // The offset is taken before the tile's own words are appended. The padding after each tile
    // keeps it a multiple of 16: two touching steps give three words, 12 bytes, filled up to 16.
    auto& placed = layout.tiles.emplace_back(tarn_runtime::ProfileTileLayout{
        .physical_tile = tile.physical_tile.value_or(static_cast<std::uint32_t>(100 + t)),
        .file_offset = host_result.size(),
        .steps = {},
        .boundary_samples = tile.boundary_samples});
    for (std::size_t k = 0; k < tile.steps.size(); ++k) {
      const Step& step = tile.steps[k];
      tarn_package::ProfileStep record{.local_index = static_cast<std::uint32_t>(k),
                                       .phase = step.phase,
                                       .epoch = step.epoch,
                                       .operation = step.operation,
                                       .kind = step.kind,
                                       .kernel = step.kind == kCompute ? "k_" + step.operation : "",
                                       .metadata = {}};
      if (!step.label.empty()) record.metadata.push_back({"label", step.label});
      placed.steps.push_back(record);
      if (tile.boundary_samples) {
        // Touching steps share a counter value, so n steps take n + 1 words instead of 2n.
        if (k == 0) put(host_result, step.start + tile.offset);
        if (k > 0 && tile.steps[k - 1].end != step.start) throw std::logic_error("boundary samples must touch");
        put(host_result, step.end + tile.offset);
      } else {
        put(host_result, step.start + tile.offset);
        put(host_result, step.end + tile.offset);
      }
    }
    while (host_result.size() % 16 != 0) host_result.push_back(std::byte{0});
  }
  auto card = tarn_runtime::card_profile_of(layout);
  auto samples = tarn_runtime::decode_card(card.card, card.layout, host_result, clock_hz);
  if (!samples) throw std::logic_error(samples.error().message());
  // The card may be moved only now, after decode_card has read it.
  return {std::move(card), std::move(*samples)};
}

}  // namespace tarn_report::testing
