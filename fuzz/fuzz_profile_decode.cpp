// ProfileLayout::decode on any layout and any host result: it must give a
// report whose values are the bytes at the tiles' offsets, or the message of
// the first failing check, or (only when a tile's file_offset plus its size
// overflows) an internal stop; the sanitizers catch any read outside the
// buffer.
//
// Input: one byte of tile count (low 3 bits), a byte that picks the clock,
// a 16-bit output_offset, per tile a physical tile byte, a 16-bit
// file_offset and a step count byte (low 6 bits: steps, bit 7: boundary
// samples); the rest is the host result. A 16-bit offset with its top bit
// set stands for the largest size minus its low 15 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tarn/base/error.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace {

struct Reader {
  std::span<const std::uint8_t> data;
  std::uint8_t byte() {
    if (data.empty()) return 0;
    const std::uint8_t value = data.front();
    data = data.subspan(1);
    return value;
  }
  std::size_t offset() {
    const std::size_t value = std::size_t{byte()} | std::size_t{byte()} << 8;
    return value & 0x8000 ? std::numeric_limits<std::size_t>::max() - (value & 0x7FFF) : value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Reader reader{std::span(bytes, size)};
  tarn_runtime::ProfileLayout layout;
  const unsigned tiles = reader.byte() & 7u;
  const std::uint8_t clock = reader.byte();
  const std::uint64_t clock_hz = clock == 0 ? 1500000000u : std::numeric_limits<std::uint64_t>::max() - clock;
  layout.output_offset = reader.offset();
  for (unsigned t = 0; t < tiles; ++t) {
    tarn_runtime::ProfileTileLayout tile;
    tile.physical_tile = t == 0 ? 1471u : std::uint32_t{reader.byte()} << 4 | t;
    tile.file_offset = reader.offset();
    const std::uint8_t shape = reader.byte();
    tile.boundary_samples = (shape & 0x80) != 0;
    for (std::uint32_t k = 0; k < (shape & 0x3Fu); ++k) {
      tile.steps.push_back({.local_index = k,
                            .phase = shape,
                            .epoch = t,
                            .operation = "step-" + std::to_string(k),
                            .kind = static_cast<tarn_package::ProfileStepKind>(k % 4),
                            .kernel = "test_kernel",
                            .metadata = {{"tile", std::to_string(t)}}});
    }
    layout.tiles.push_back(std::move(tile));
  }
  // The host result gets an allocation of its own, so that the sanitizer
  // sees its exact end.
  std::vector<std::byte> host(reader.data.size());
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<std::byte>(reader.data[i]);
  const std::span<const std::byte> output(host);

  // What the result must be, worked out independently.
  std::optional<std::string> expected_error;
  bool expect_stop = false;
  if (layout.output_offset > output.size()) {
    expected_error = "profile output offset exceeds host result";
  } else {
    const std::size_t region = output.size() - layout.output_offset;
    for (const auto& tile : layout.tiles) {
      const std::size_t need = tile.boundary_samples ? 4 * (tile.steps.size() + 1) : 8 * tile.steps.size();
      if (tile.file_offset > std::numeric_limits<std::size_t>::max() - need) {
        expect_stop = true;
        break;
      }
      if (tile.file_offset + need > region) {
        expected_error = "profile tile range exceeds host result";
        break;
      }
    }
  }

  try {
    const auto report = tarn_runtime::ProfileLayout::decode(layout, output, clock_hz);
    FUZZ_REQUIRE(!expect_stop, "decode must stop when a tile's offset plus its size overflows");
    if (expected_error) {
      FUZZ_REQUIRE(!report && report.error().message() == *expected_error,
                   "expected '" + *expected_error + "', got '" + tarn_fuzz::message_of(report) + "'");
    } else {
      FUZZ_REQUIRE(report, "decode failed: " + tarn_fuzz::message_of(report));
      FUZZ_REQUIRE(report->clock_hz == clock_hz && report->tiles.size() == layout.tiles.size(),
                   "one tile profile per tile layout, and the clock unchanged");
      for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
        const auto& tile = layout.tiles[t];
        const auto& samples = report->tiles[t].samples;
        FUZZ_REQUIRE(report->tiles[t].physical_tile == tile.physical_tile && samples.size() == tile.steps.size(),
                     "one sample per step, on the layout's physical tile");
        const std::size_t stride = tile.boundary_samples ? 4 : 8;
        const auto value_at = [&](std::size_t at) {
          std::uint32_t value = 0;
          for (std::size_t b = 4; b-- > 0;) value = value << 8 | std::to_integer<std::uint32_t>(output[at + b]);
          return value;
        };
        for (std::size_t k = 0; k < samples.size(); ++k) {
          const std::size_t at = layout.output_offset + tile.file_offset + stride * k;
          FUZZ_REQUIRE(samples[k].step == tile.steps[k], "sample step is not a copy of the layout's step");
          FUZZ_REQUIRE(samples[k].start_cycle == value_at(at) && samples[k].end_cycle == value_at(at + 4),
                       "sample " + std::to_string(k) + " of tile " + std::to_string(t) + " not read at its offsets");
        }
      }
    }
  } catch (const tarn::InternalError& error) {
    FUZZ_REQUIRE(expect_stop, std::string("decode stopped: ") + error.what());
  }
  return 0;
}
