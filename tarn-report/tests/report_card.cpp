/*
 * Turns a report's records into a layout and the matching counter bytes, then has the runtime
 * build the card and decode the samples from them.
 */
#include "report_card.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_report::testing {
namespace {

// Shifting puts the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void append_u32(std::vector<std::byte>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
}

}  // namespace

ReportCard report_card(const tarn_package::ProfileReport& report) {
  tarn_runtime::ProfileLayout layout;
  std::vector<std::byte> host_result;
  for (const auto& tile : report.tiles) {
    // The offset is taken before this tile's bytes are appended: after a first tile of three
    // samples, the second starts at 24.
    auto& tile_layout = layout.tiles.emplace_back(
        tarn_runtime::ProfileTileLayout{.physical_tile = tile.physical_tile, .file_offset = host_result.size()});
    for (const auto& sample : tile.samples) {
      // Steps and counter pairs are appended together, so their order must stay the same.
      tile_layout.steps.push_back(sample.step);
      append_u32(host_result, sample.start_cycle);
      append_u32(host_result, sample.end_cycle);
    }
  }
  auto card = tarn_runtime::card_profile_of(layout);
  auto samples = tarn_runtime::decode_card(card.card, card.layout, host_result, report.clock_hz);
  // The layout is made to fit the host result: a failure is the helper's.
  if (!samples) throw std::logic_error("report_card: " + samples.error().message());
  return {.card = std::move(card), .host_result = std::move(host_result), .samples = std::move(*samples)};
}

}  // namespace tarn_report::testing
