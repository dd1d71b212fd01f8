// Where new regions go in tile memory: static data at the lowest aligned
// address that fits between the reservations of one tile, executable code in
// whole 16 KiB memory elements that it shares with nothing else.
//
//   const std::vector<tarn::AddressRange> taken{{0x4C008, 0x50000}};
//   auto data = tarn_runtime::data_region_base_for_tile(taken, 0, 0x59000, 16, 4, {});
//   // *data == 0x59000: the first gap above the runtime image
//   auto code = tarn_runtime::executable_region_base(graph, 0x5A000, 0x4001);
//   // a multiple of 0x4000, clear of every tile's allocations
//
// Both searches add the fixed reservations of the window themselves, copy
// and sort the caller's ranges, and return either the base or the message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tarn/base/error.hpp"
#include "tarn/base/range.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/tile_memory.hpp"
#include "tarn/runtime/executable_graph.hpp"

namespace tarn_runtime {

// The unit of executable placement: code never shares one with anything else.
inline constexpr std::uint32_t kMemoryElementSize = 0x4000u;

// `value` rounded up to a multiple of `alignment` (a power of two, not
// checked). Stops with an internal error when `alignment` is 0 or
// `value` + `alignment` exceeds 32 bits.
[[nodiscard]] std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment);

// `value` rounded down to a multiple of `alignment`; internal error when it is 0.
[[nodiscard]] std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment);

// Whether two half-open ranges share an address; ranges that touch do not.
[[nodiscard]] constexpr bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end, std::uint32_t right_start,
                                            std::uint32_t right_end) noexcept {
  return left_start < right_end && right_start < left_end;
}

// [address, address + size), or "allocation address overflow".
[[nodiscard]] tarn::Result<tarn::AddressRange> allocation_range(const tarn_compiler::Allocation& allocation);

// First fit of `required_size` bytes aligned to `alignment` on one tile,
// clear of the fixed reservations, `allocation_ranges` and
// `additional_reserved`. `tile` only names the tile in the failure message.
[[nodiscard]] tarn::Result<std::uint32_t> data_region_base_for_tile(
    std::span<const tarn::AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t required_size, std::uint32_t alignment, std::span<const tarn::AddressRange> additional_reserved);

// First fit of `required_size` bytes rounded up to whole memory elements,
// after widening every reservation to the elements it touches. An absent
// `tile` means the common region that stands at one address on all tiles.
[[nodiscard]] tarn::Result<std::uint32_t> executable_region_base_for_tile(
    std::span<const tarn::AddressRange> allocation_ranges, std::optional<std::uint16_t> tile, std::uint32_t runtime_end,
    std::uint32_t required_size, std::span<const tarn::AddressRange> additional_reserved);

// The common executable region of `graph`: clear of the allocations of
// every tile. Fails with the first allocation whose end overflows.
[[nodiscard]] tarn::Result<std::uint32_t> executable_region_base(const ExecutableGraph& graph,
                                                                 std::uint32_t runtime_end,
                                                                 std::uint32_t required_size);

}  // namespace tarn_runtime
