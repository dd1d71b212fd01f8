// ProfileLayout::decode on any layout and any host result: it must give a
// report whose values are the bytes at the tiles' offsets, or the message of
// the first failing check, or (only when a tile's file_offset plus its size
// overflows) an internal stop; the sanitizers catch any read outside the
// buffer.
//
// Input: one byte of tile count (low 3 bits), a 16-bit output_offset, per
// tile a 16-bit file_offset, a step count byte (low 6 bits: steps, bit 7:
// boundary samples); the rest is the host result. A 16-bit offset with its
// top bit set stands for the largest size minus its low 15 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Reader reader{std::span(bytes, size)};
  tarn_runtime::ProfileLayout layout;
  const unsigned tiles = reader.byte() & 7u;
  layout.output_offset = reader.offset();
  for (unsigned t = 0; t < tiles; ++t) {
    tarn_runtime::ProfileTileLayout tile;
    tile.physical_tile = t;
    tile.file_offset = reader.offset();
    const std::uint8_t shape = reader.byte();
    tile.boundary_samples = (shape & 0x80) != 0;
    for (std::uint32_t k = 0; k < (shape & 0x3Fu); ++k) tile.steps.push_back({.local_index = k, .operation = "s"});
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
    const auto report = tarn_runtime::ProfileLayout::decode(layout, output, 42);
    require(!expect_stop);
    if (expected_error) {
      require(!report && report.error().message() == *expected_error);
    } else {
      require(report && report->clock_hz == 42 && report->tiles.size() == layout.tiles.size());
      for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
        const auto& tile = layout.tiles[t];
        const auto& samples = report->tiles[t].samples;
        require(report->tiles[t].physical_tile == tile.physical_tile && samples.size() == tile.steps.size());
        const std::size_t stride = tile.boundary_samples ? 4 : 8;
        const auto value_at = [&](std::size_t at) {
          std::uint32_t value = 0;
          for (std::size_t b = 4; b-- > 0;) value = value << 8 | std::to_integer<std::uint32_t>(output[at + b]);
          return value;
        };
        for (std::size_t k = 0; k < samples.size(); ++k) {
          const std::size_t at = layout.output_offset + tile.file_offset + stride * k;
          require(samples[k].step == tile.steps[k]);
          require(samples[k].start_cycle == value_at(at) && samples[k].end_cycle == value_at(at + 4));
        }
      }
    }
  } catch (const tarn::InternalError&) {
    require(expect_stop);
  }
  return 0;
}
