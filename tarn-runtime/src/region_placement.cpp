/*
 * Finds where in tile memory a block of static data or executable code can go. Both searches
 * gather the occupied ranges into one list, sort it, and move a cursor upward until the block lies
 * clear of them and inside tile memory. Ranges are half-open, and 32-bit sums are checked so that
 * an address cannot wrap. Data uses the caller's alignment, while code works in whole memory
 * elements, so its ranges are widened and its size rounded before the search.
 */
#include "tarn/runtime/region_placement.hpp"

#include <algorithm>
#include <bit>
#include <expected>
#include <string>
#include <vector>

#include "tarn/base/checked.hpp"
#include "tarn/base/text.hpp"
#include "tarn/package/tile_memory.hpp"

namespace tarn_runtime {
namespace {

using tarn::AddressRange;

// The fixed reservations, the caller's allocations and its extra ranges, in
// that order; the caller's lists are only read.
std::vector<AddressRange> gather_reserved(std::span<const AddressRange> allocation_ranges, std::uint32_t runtime_end,
                                          std::span<const AddressRange> additional_reserved) {
  std::vector<AddressRange> reserved;
  reserved.reserve(3 + allocation_ranges.size() + additional_reserved.size());
  reserved.push_back(tarn_package::kFirstFixedReservation);
  reserved.push_back(tarn_package::kSecondFixedReservation);
  // `runtime_end` is exclusive, so a block may start right at it when aligned.
  reserved.push_back({tarn_package::kRuntimeImageStart, runtime_end});
  reserved.insert(reserved.end(), allocation_ranges.begin(), allocation_ranges.end());
  reserved.insert(reserved.end(), additional_reserved.begin(), additional_reserved.end());
  return reserved;
}

void sort_by_start_then_end(std::vector<AddressRange>& ranges) {
  std::ranges::sort(ranges, [](const AddressRange& left, const AddressRange& right) {
    return left.start != right.start ? left.start < right.start : left.end < right.end;
  });
}

// The exclusive end of tile memory, or nothing when base plus size does not fit in 32 bits.
std::optional<std::uint32_t> memory_end() {
  return tarn::checked_add(tarn_package::TILE_MEMORY_BASE, tarn_package::TILE_MEMORY_SIZE);
}

// Whether [cursor, cursor + size) still fits below `end`; an overflowing
// sum never fits.
bool fits_below(std::uint32_t cursor, std::uint32_t size, std::uint32_t end) {
  const auto region_end = tarn::checked_add(cursor, size);
  // Both ends are exclusive, so a block that ends exactly at `end` still fits.
  return region_end && *region_end <= end;
}

// Why a first-fit search found no base: the free space it passed, which
// only explains the failure, or a candidate whose end left 32 bits.
struct NoFit {
  std::uint32_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
  bool address_overflow = false;
};

// The lowest address from `start` on, moving up in steps of `alignment`,
// at which `size` bytes lie clear of the `reserved` ranges (sorted by start
// then end) and below `window_end`.
std::expected<std::uint32_t, NoFit> first_fit(const std::vector<AddressRange>& reserved, std::uint32_t start,
                                              std::uint32_t size, std::uint32_t alignment, std::uint32_t window_end) {
  // Starts at zero and grows with each gap passed; the sum saturates instead of wrapping.
  NoFit no_fit;
  const auto measure_gap = [&](std::uint32_t gap) {
    no_fit.free_bytes = tarn::saturating_add(no_fit.free_bytes, gap);
    no_fit.largest_gap = std::max(no_fit.largest_gap, gap);
  };
  std::uint32_t cursor = start;
  for (const auto& range : reserved) {
    // Ranges can overlap or nest, so an earlier one may already have carried the cursor past this
    // one.
    if (cursor >= range.end) continue;
    // A range at or beyond the window's end cannot bound a gap inside it; the check after the loop
    // covers the rest.
    if (range.start >= window_end) continue;
    // When the range already covers the cursor the gap is zero; a plain subtraction would wrap.
    measure_gap(range.start > cursor ? range.start - cursor : 0u);
    const auto candidate_end = tarn::checked_add(cursor, size);
    if (!candidate_end) {
      no_fit.address_overflow = true;
      return std::unexpected(no_fit);
    }
    // Sorted starts mean no later range begins sooner, and this start lies below `window_end`, so
    // the block needs no further check.
    if (range.start >= *candidate_end) return cursor;
    // Padding skipped here is not counted as free. With cursor 0x100, size 0x40, alignment 0x20
    // and a range 0x110 to 0x134, the gap is 0x10, the block would end at 0x140, and the cursor
    // moves to 0x134 rounded up, 0x140.
    cursor = align_up(std::max(cursor, range.end), alignment);
  }
  measure_gap(window_end > cursor ? window_end - cursor : 0u);
  // Behind the last range only the window limits the block. A sum that overflows here counts as no
  // fit, not as an address overflow.
  if (fits_below(cursor, size, window_end)) return cursor;
  return std::unexpected(no_fit);
}

}  // namespace

// Adds the whole alignment before taking one off, so 13 with alignment 8 goes 21, 20, 16, and 16
// stays 16. The sum `value + alignment` must itself fit in 32 bits, and the mask needs a power of
// two.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) tarn::internal_error("align_up with alignment 0");
  const auto sum = tarn::value_or_internal(tarn::checked_add(value, alignment), "align_up overflow");
  return (sum - 1u) & ~(alignment - 1u);
}

std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) tarn::internal_error("align_down with alignment 0");
  return value & ~(alignment - 1u);
}

// The end is exclusive and must fit in 32 bits, so an allocation reaching exactly 2^32 is refused
// as well.
tarn::Result<AddressRange> allocation_range(const tarn_compiler::Allocation& allocation) {
  const auto end = tarn::checked_add(allocation.address, allocation.size);
  if (!end) return tarn::fail(tarn::ErrorKind::OutOfRange, "allocation address overflow");
  return AddressRange{allocation.address, *end};
}

tarn::Result<std::uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                                      std::uint16_t tile, std::uint32_t runtime_end,
                                                      std::uint32_t required_size, std::uint32_t alignment,
                                                      std::span<const AddressRange> additional_reserved) {
  // `has_single_bit` is false for zero too, so `align_up` below never sees a zero alignment.
  if (required_size == 0 || !std::has_single_bit(alignment)) {
    return tarn::fail("data region size must be nonzero and alignment must be a power of two");
  }
  const auto window_end = memory_end();
  if (!window_end) return tarn::fail(tarn::ErrorKind::OutOfRange, "tile memory range overflow");

  auto reserved = gather_reserved(allocation_ranges, runtime_end, additional_reserved);
  // `first_fit` relies on this order; the caller's ranges may come unsorted and overlapping.
  sort_by_start_then_end(reserved);

  const auto base =
      first_fit(reserved, align_up(tarn_package::TILE_MEMORY_BASE, alignment), required_size, alignment, *window_end);
  if (base) return *base;
  if (base.error().address_overflow) return tarn::fail(tarn::ErrorKind::OutOfRange, "data region address overflow");

  std::string message = "no tile-memory interval can hold ";
  tarn::text::append_decimal(message, required_size);
  message += " bytes of static data on tile ";
  tarn::text::append_decimal(message, tile);
  message += ": ";
  // Free bytes can exceed the request when they are split over several gaps. The largest gap is
  // always smaller than the request, since gaps are measured from aligned cursors and one big
  // enough would have been taken.
  tarn::text::append_decimal(message, base.error().free_bytes);
  message += " free bytes, ";
  tarn::text::append_decimal(message, base.error().largest_gap);
  message += "-byte largest gap";
  return tarn::fail(std::move(message));
}

tarn::Result<std::uint32_t> executable_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                                            std::optional<std::uint16_t> tile,
                                                            std::uint32_t runtime_end, std::uint32_t required_size,
                                                            std::span<const AddressRange> additional_reserved) {
  const auto window_end = memory_end();
  if (!window_end) return tarn::fail(tarn::ErrorKind::OutOfRange, "tile memory range overflow");

  // Widened to whole elements, ranges that share an element both cover it,
  // so code placed between them never shares one with either.
  auto reserved = gather_reserved(allocation_ranges, runtime_end, additional_reserved);
  for (auto& range : reserved) {
    // With a 16-byte element, for example, 0x24 to 0x31 would become 0x20 to 0x40.
    range = {align_down(range.start, kMemoryElementSize), align_up(range.end, kMemoryElementSize)};
  }
  // Sorted after the widening, because two different starts can round down to the same address and
  // their ends then decide the order.
  sort_by_start_then_end(reserved);

  // The element that holds the first fixed reservation is never used for code.
  const std::uint32_t start = align_up(tarn_package::kFirstFixedReservation.end, kMemoryElementSize);
  // Rounding the size keeps the end of the code on an element boundary too, so it shares no
  // element with what follows. The failure message reports this rounded size.
  const std::uint32_t rounded_size = align_up(required_size, kMemoryElementSize);
  const auto base = first_fit(reserved, start, rounded_size, kMemoryElementSize, *window_end);
  if (base) return *base;
  if (base.error().address_overflow)
    return tarn::fail(tarn::ErrorKind::OutOfRange, "executable region address overflow");

  std::string message = "no ";
  if (tile) {
    message += "tile ";
    tarn::text::append_decimal(message, *tile);
    message += ' ';
  } else {
    message += "common ";
  }
  message += "tile-memory interval can hold ";
  tarn::text::append_decimal(message, rounded_size);
  message += " bytes of executable code";
  return tarn::fail(std::move(message));
}

tarn::Result<std::uint32_t> executable_region_base(const ExecutableGraph& graph, std::uint32_t runtime_end,
                                                   std::uint32_t required_size) {
  const auto& allocations = graph.schedule.allocations;
  std::vector<AddressRange> ranges;
  ranges.reserve(allocations.size());
  // Allocations are taken without regard to tile, so the base found is clear of all of them at
  // once; that is why no tile is passed and a failure speaks of a common interval. The first
  // allocation whose end overflows stops the work.
  for (const auto& allocation : allocations) {
    auto range = allocation_range(allocation);
    if (!range) return std::unexpected(std::move(range.error()));
    ranges.push_back(*range);
  }
  return executable_region_base_for_tile(ranges, std::nullopt, runtime_end, required_size, {});
}

}  // namespace tarn_runtime
