/*
 * Works out how a tile's memory window is divided between regions, reservations and free space.
 * tile_usage clips the regions and reservations to the window, merges the overlaps and then counts
 * bytes, so a byte shared by several regions counts once in the total. memory_usage does this for
 * each tile of a profile with one common window, and peak_tile picks the fullest from the result.
 * Liveness is ignored: regions count in full even if they are never live together.
 */
#include "tarn/report/memory_usage.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

namespace tarn_report {
namespace {

using tarn_package::memory_profile::MemoryProfile;
using tarn_package::memory_profile::TileMemory;

// Ranges in 64-bit so that a region reaching past 2^32 - 1 needs no care.
struct Span {
  std::uint64_t start;
  // One past the last byte, so the length is end minus start.
  std::uint64_t end;
};

// Cuts a range down to the window. Empty ranges and those that only touch the window's edge give
// nothing, so later steps see no span of zero length.
std::optional<Span> clip(std::uint64_t start, std::uint64_t end, tarn::AddressRange window) {
  const std::uint64_t first = std::max<std::uint64_t>(start, window.start);
  const std::uint64_t last = std::min<std::uint64_t>(end, window.end);
  if (first >= last) return std::nullopt;
  return Span{first, last};
}

// Sorts and merges overlapping or touching spans in place.
void merge(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& l, const Span& r) { return l.start < r.start; });
  std::size_t kept = 0;
  for (const Span& span : spans) {
    // Touching spans join as well: 0 to 10 and 10 to 20 become 0 to 20.
    if (kept > 0 && span.start <= spans[kept - 1].end) {
      // The maximum is needed for nested spans: after 0 to 100, a span of 20 to 30 must not
      // shorten the end.
      spans[kept - 1].end = std::max(spans[kept - 1].end, span.end);
    } else {
      // kept never runs ahead of the span being read, so writing in place does not overwrite one
      // still to come.
      spans[kept++] = span;
    }
  }
  spans.resize(kept);
}

// The spans must already be merged, otherwise shared bytes would count twice.
std::uint32_t covered(const std::vector<Span>& merged) {
  std::uint64_t bytes = 0;
  for (const Span& span : merged) bytes += span.end - span.start;
  return static_cast<std::uint32_t>(bytes);  // spans lie in a 32-bit window
}

}  // namespace

std::vector<Reservation> reservations(const MemoryMapOptions& options) {
  std::vector<Reservation> out{{tarn_package::kFirstFixedReservation, "fixed reservation"},
                               {tarn_package::kSecondFixedReservation, "fixed reservation"}};
  // The runtime image is listed only when its end is known and lies past its start, so its range
  // is never empty or reversed.
  if (options.runtime_end && *options.runtime_end > tarn_package::kRuntimeImageStart) {
    out.push_back({{tarn_package::kRuntimeImageStart, *options.runtime_end}, "runtime image"});
  }
  return out;
}

// The sum is made in 64 bits and capped at 2^32 - 1, the highest end the 32-bit range can hold.
tarn::AddressRange memory_window(const MemoryProfile& profile) noexcept {
  const std::uint64_t end = std::uint64_t{profile.memory_base} + profile.memory_size;
  return {profile.memory_base,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()))};
}

TileUsage tile_usage(const TileMemory& tile, tarn::AddressRange window, const MemoryMapOptions& options) {
  TileUsage usage{
      .logical_tile = tile.logical_tile, .physical_tile = tile.physical_tile, .regions = tile.regions.size()};
  std::vector<Span> in_use;
  std::map<std::string_view, std::vector<Span>> by_category;
  for (const auto& region : tile.regions) {
    auto& category = by_category[region.category];  // listed even when clipped away
    const auto span = clip(region.address, std::uint64_t{region.address} + region.size, window);
    if (!span) continue;
    in_use.push_back(*span);
    category.push_back(*span);
  }
  // The map yields categories in name order. Each is merged on its own, so the category figures
  // may add up to more than bytes_in_use.
  for (auto& [category, spans] : by_category) {
    merge(spans);
    usage.by_category.push_back({std::string(category), covered(spans)});
  }
  merge(in_use);
  usage.bytes_in_use = covered(in_use);

  std::vector<Span> taken = in_use;
  for (const auto& reservation : reservations(options)) {
    if (auto span = clip(reservation.range.start, reservation.range.end, window)) taken.push_back(*span);
  }
  merge(taken);
  // Counts only reserved bytes that no region uses: a region at 10 to 40 and a reservation at 35
  // to 50 cover 40 bytes, of which 30 are in use and 10 reserved.
  usage.reserved_bytes = covered(taken) - usage.bytes_in_use;

  usage.largest_free_address = window.start;
  std::uint64_t cursor = window.start;
  // Measures the gap from the cursor to the next taken span. The strict comparison keeps the
  // lowest address among gaps of equal size.
  const auto consider = [&](std::uint64_t gap_end) {
    if (gap_end > cursor && gap_end - cursor > usage.largest_free_block) {
      usage.largest_free_block = static_cast<std::uint32_t>(gap_end - cursor);
      usage.largest_free_address = static_cast<std::uint32_t>(cursor);
    }
  };
  for (const Span& span : taken) {
    consider(span.start);
    cursor = std::max(cursor, span.end);
  }
  // The space after the last span is a gap too, and for an empty tile it is the whole window.
  consider(window.end);
  return usage;
}

std::vector<TileUsage> memory_usage(const MemoryProfile& profile, const MemoryMapOptions& options) {
  const auto window = memory_window(profile);
  std::vector<TileUsage> out;
  out.reserve(profile.tiles.size());
  for (const auto& tile : profile.tiles) out.push_back(tile_usage(tile, window, options));
  return out;
}

// Gives the index into usage, not a tile number: the first one on a tie, and nothing for an empty
// list.
std::optional<std::size_t> peak_tile(const std::vector<TileUsage>& usage) noexcept {
  std::optional<std::size_t> peak;
  for (std::size_t i = 0; i < usage.size(); ++i) {
    if (!peak || usage[i].bytes_in_use > usage[*peak].bytes_in_use) peak = i;
  }
  return peak;
}

}  // namespace tarn_report
