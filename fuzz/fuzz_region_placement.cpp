// Region placement and the tile-memory arithmetic beside it, on arbitrary
// reservations, sizes and alignments.
//
// A returned base must be aligned (whole 16 KiB elements for code), lie in
// the window, overlap no reservation (no element shared with one, for code)
// and be the lowest address that does so: the only addresses that can be
// lowest are the window's first aligned address and the aligned-up ends of
// the reservations, and a brute-force scan over those is the reference. A
// failure must come with its exact text, and an internal stop only where an
// aligned-up reservation end or size leaves 32 bits.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tarn/runtime/host_transfer.hpp"
#include "tarn/runtime/region_placement.hpp"

namespace {

using tarn::AddressRange;

constexpr std::uint64_t kWindowBase = 0x4C000;
constexpr std::uint64_t kWindowEnd = 0xE8000;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kElement = 0x4000;

// Addresses where placement has something to decide: inside the window,
// on and beside element boundaries, at the top of the 32-bit range.
std::uint32_t address(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return in.ConsumeIntegral<std::uint32_t>();
    case 1:
      return static_cast<std::uint32_t>(kWindowBase) + in.ConsumeIntegralInRange<std::uint32_t>(0, 0x9C100);
    case 2:
      return 0x4C000u + 0x4000u * in.ConsumeIntegralInRange<std::uint32_t>(0, 42) +
             in.ConsumeIntegralInRange<std::uint32_t>(0, 32) - 16u;
    case 3:
      return 0xFFFFFFFFu - in.ConsumeIntegralInRange<std::uint32_t>(0, 0x10000);
    case 4:
      return 0x4C000u + 16u * in.ConsumeIntegralInRange<std::uint32_t>(0, 0x9C10);
    default:
      return in.ConsumeIntegralInRange<std::uint32_t>(0, 0x100);
  }
}

std::uint32_t size(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    case 1:
      return 0x4000u * in.ConsumeIntegralInRange<std::uint32_t>(0, 40) +
             in.ConsumeIntegralInRange<std::uint32_t>(0, 2) - 1u;
    case 2:
      return in.ConsumeIntegralInRange<std::uint32_t>(0, 0xA0000);
    case 3:
      return 0xFFFFFFFFu - in.ConsumeIntegralInRange<std::uint32_t>(0, 0x10000);
    default:
      return in.ConsumeIntegral<std::uint32_t>();
  }
}

std::vector<AddressRange> ranges(FuzzedDataProvider& in) {
  std::vector<AddressRange> out(in.ConsumeIntegralInRange<std::size_t>(0, 10));
  for (auto& range : out) {
    range.start = address(in);
    if (in.ConsumeBool()) {
      range.end = in.ConsumeBool() ? address(in) : range.start;  // any order, empty included
    } else {
      range.end = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMax32, std::uint64_t{range.start} + size(in)));
    }
  }
  return out;
}

std::vector<AddressRange> all_reserved(const std::vector<AddressRange>& allocations, std::uint32_t runtime_end,
                                       const std::vector<AddressRange>& additional) {
  std::vector<AddressRange> out{tarn_package::kFirstFixedReservation,
                                tarn_package::kSecondFixedReservation,
                                {tarn_package::kRuntimeImageStart, runtime_end}};
  out.insert(out.end(), allocations.begin(), allocations.end());
  out.insert(out.end(), additional.begin(), additional.end());
  return out;
}

// In 64 bits, so that the reference itself cannot wrap.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool overlaps(std::uint64_t start, std::uint64_t end, const AddressRange& range) {
  return start < range.end && range.start < end;
}

struct Reserved64 {
  std::uint64_t start;
  std::uint64_t end;
};

// The lowest `alignment`-aligned address a >= first with a + size <= the
// window end that overlaps none of `reserved`; the candidates are `first`
// and every reservation end rounded up.
std::optional<std::uint64_t> lowest_fit(const std::vector<Reserved64>& reserved, std::uint64_t first,
                                        std::uint64_t region_size, std::uint64_t alignment) {
  std::vector<std::uint64_t> candidates{first};
  for (const auto& range : reserved) candidates.push_back(std::max(first, round_up(range.end, alignment)));
  std::optional<std::uint64_t> best;
  for (const std::uint64_t a : candidates) {
    if (a % alignment != 0 || a + region_size > kWindowEnd) continue;
    const bool clear = std::ranges::none_of(
        reserved, [&](const Reserved64& range) { return a < range.end && range.start < a + region_size; });
    if (clear && (!best || a < *best)) best = a;
  }
  return best;
}

std::string static_data_message(std::uint32_t required, std::uint16_t tile, std::uint64_t free_bytes,
                                std::uint64_t largest_gap) {
  return "no tile-memory interval can hold " + std::to_string(required) + " bytes of static data on tile " +
         std::to_string(tile) + ": " + std::to_string(free_bytes) + " free bytes, " + std::to_string(largest_gap) +
         "-byte largest gap";
}

// The free bytes and largest gap that the first-fit walk measures on its way
// to a failure; only the failure message reports them.
struct Gaps {
  std::uint64_t free_bytes = 0;
  std::uint64_t largest = 0;
  void add(std::uint64_t gap) {
    free_bytes = std::min(kMax32, free_bytes + gap);
    largest = std::max(largest, gap);
  }
};

Gaps measured_gaps(std::vector<AddressRange> reserved, std::uint64_t alignment) {
  std::ranges::sort(reserved, [](const AddressRange& l, const AddressRange& r) {
    return l.start != r.start ? l.start < r.start : l.end < r.end;
  });
  Gaps gaps;
  std::uint64_t cursor = round_up(kWindowBase, alignment);
  for (const auto& range : reserved) {
    if (cursor >= range.end || range.start >= kWindowEnd) continue;
    gaps.add(range.start > cursor ? range.start - cursor : 0);
    cursor = round_up(std::max<std::uint64_t>(cursor, range.end), alignment);
  }
  gaps.add(kWindowEnd > cursor ? kWindowEnd - cursor : 0);
  return gaps;
}

void check_data_placement(FuzzedDataProvider& in) {
  const auto allocations = ranges(in);
  const auto additional = ranges(in);
  const auto tile = in.ConsumeIntegral<std::uint16_t>();
  const std::uint32_t runtime_end = address(in);
  const std::uint32_t required = size(in);
  const std::uint32_t alignment = in.ConsumeBool() ? std::uint32_t{1} << in.ConsumeIntegralInRange<int>(0, 31)
                                                   : in.ConsumeIntegral<std::uint32_t>();
  const auto got = tarn_fuzz::call([&] {
    return tarn_runtime::data_region_base_for_tile(allocations, tile, runtime_end, required, alignment, additional);
  });

  if (required == 0 || !std::has_single_bit(alignment)) {
    FUZZ_REQUIRE(!got.stopped() && tarn_fuzz::message_of(*got.value) ==
                                       "data region size must be nonzero and alignment must be a power of two",
                 "bad size or alignment must give the size-and-alignment message");
    return;
  }

  const auto reserved = all_reserved(allocations, runtime_end, additional);
  std::vector<Reserved64> reserved64;
  for (const auto& range : reserved) reserved64.push_back({range.start, range.end});
  const auto lowest = lowest_fit(reserved64, round_up(kWindowBase, alignment), required, alignment);

  // The cursor only ever stands at the window start or at a reservation end
  // rounded up; rounding up past the top of 32 bits is the one internal stop.
  if (got.stopped()) {
    const bool end_leaves_32_bits = std::ranges::any_of(
        reserved, [&](const AddressRange& range) { return std::uint64_t{range.end} + alignment > kMax32; });
    FUZZ_REQUIRE(end_leaves_32_bits && got.fault == "internal error: align_up overflow",
                 "data placement stopped without a reservation end near the top of 32 bits: " + got.fault);
    return;
  }
  const auto& result = *got.value;
  if (result) {
    const std::uint32_t base = *result;
    FUZZ_REQUIRE(base % alignment == 0, "data base is not aligned");
    FUZZ_REQUIRE(base >= kWindowBase && std::uint64_t{base} + required <= kWindowEnd, "data region leaves the window");
    for (const auto& range : reserved)
      FUZZ_REQUIRE(!overlaps(base, std::uint64_t{base} + required, range), "data region overlaps a reservation");
    FUZZ_REQUIRE(lowest && *lowest == base, "a lower aligned address would have fitted the data region");
    return;
  }

  FUZZ_REQUIRE(!lowest, "data placement failed although an address fits: " + result.error().message());
  const std::string& message = result.error().message();
  if (message == "data region address overflow") {
    // Some cursor position plus the size must leave 32 bits.
    bool overflowing = round_up(kWindowBase, alignment) + required > kMax32;
    for (const auto& range : reserved) overflowing |= round_up(range.end, alignment) + required > kMax32;
    FUZZ_REQUIRE(overflowing, "data region address overflow without an overflowing cursor");
    return;
  }
  const auto gaps = measured_gaps(reserved, alignment);
  FUZZ_REQUIRE(gaps.largest < required, "the largest gap measured would have held the region");
  FUZZ_REQUIRE(message == static_data_message(required, tile, gaps.free_bytes, gaps.largest),
               "unexpected static data placement message: " + message);
}

std::string executable_message(std::optional<std::uint16_t> tile, std::uint64_t rounded) {
  const std::string scope = tile ? "tile " + std::to_string(*tile) + " " : std::string("common ");
  return "no " + scope + "tile-memory interval can hold " + std::to_string(rounded) + " bytes of executable code";
}

void check_executable_placement(FuzzedDataProvider& in) {
  const auto allocations = ranges(in);
  const auto additional = ranges(in);
  const std::optional<std::uint16_t> tile =
      in.ConsumeBool() ? std::optional<std::uint16_t>(in.ConsumeIntegral<std::uint16_t>()) : std::nullopt;
  const std::uint32_t runtime_end = address(in);
  const std::uint32_t required = size(in);
  const auto got = tarn_fuzz::call([&] {
    return tarn_runtime::executable_region_base_for_tile(allocations, tile, runtime_end, required, additional);
  });

  const auto reserved = all_reserved(allocations, runtime_end, additional);
  // Widening every end, or the size, to whole elements must fit 32 bits.
  const bool widening_overflows =
      std::uint64_t{required} + kElement > kMax32 || std::ranges::any_of(reserved, [](const AddressRange& range) {
        return std::uint64_t{range.end} + kElement > kMax32;
      });
  if (widening_overflows) {
    FUZZ_REQUIRE(got.stopped() && got.fault == "internal error: align_up overflow",
                 "executable placement must stop when widening leaves 32 bits");
    return;
  }

  std::vector<Reserved64> widened;
  for (const auto& range : reserved)
    widened.push_back({range.start / kElement * kElement, round_up(range.end, kElement)});
  const std::uint64_t rounded = round_up(required, kElement);
  const auto lowest = lowest_fit(widened, 0x50000, rounded, kElement);

  if (got.stopped()) {
    // Moving the cursor past a widened end of 0xFFFFC000 leaves 32 bits.
    const bool top_element =
        std::ranges::any_of(widened, [](const Reserved64& range) { return range.end + kElement > kMax32; });
    FUZZ_REQUIRE(top_element && got.fault == "internal error: align_up overflow",
                 "executable placement stopped without a reservation in the top element: " + got.fault);
    return;
  }
  const auto& result = *got.value;
  if (result) {
    const std::uint32_t base = *result;
    FUZZ_REQUIRE(base % kElement == 0, "executable base is not element aligned");
    FUZZ_REQUIRE(base >= 0x50000 && base + rounded <= kWindowEnd, "executable region leaves the window");
    for (const auto& range : reserved) {
      // Not one element shared with a reservation (an empty one counts as its address).
      const std::uint64_t first = range.start / kElement * kElement;
      const std::uint64_t last = round_up(range.end, kElement);
      FUZZ_REQUIRE(!(base < last && first < base + rounded), "executable region shares an element with a reservation");
    }
    FUZZ_REQUIRE(lowest && *lowest == base, "a lower element would have fitted the executable region");
    return;
  }

  FUZZ_REQUIRE(!lowest, "executable placement failed although an element fits: " + result.error().message());
  const std::string& message = result.error().message();
  if (message == "executable region address overflow") {
    bool overflowing = 0x50000 + rounded > kMax32;
    for (const auto& range : widened) overflowing |= range.end + rounded > kMax32;
    FUZZ_REQUIRE(overflowing, "executable region address overflow without an overflowing cursor");
    return;
  }
  FUZZ_REQUIRE(message == executable_message(tile, rounded), "unexpected executable placement message: " + message);
}

// The graph entry: the first allocation whose end leaves 32 bits fails,
// otherwise the common placement of the allocations' ranges.
void check_graph_entry(FuzzedDataProvider& in) {
  tarn_runtime::ExecutableGraph graph;
  graph.schedule.allocations.resize(in.ConsumeIntegralInRange<std::size_t>(0, 6));
  bool overflow = false;
  std::vector<AddressRange> expected_ranges;
  for (auto& allocation : graph.schedule.allocations) {
    allocation.address = address(in);
    allocation.size = in.ConsumeBool() ? size(in) : in.ConsumeIntegralInRange<std::uint32_t>(0, 0x8000);
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    const auto range = tarn_runtime::allocation_range(allocation);
    if (end > kMax32) {
      overflow = true;
      FUZZ_REQUIRE(!range && range.error().message() == "allocation address overflow",
                   "allocation end overflow not reported");
    } else {
      FUZZ_REQUIRE(range && range->start == allocation.address && range->end == end, "allocation range is wrong");
      expected_ranges.push_back(*range);
    }
  }
  const std::uint32_t runtime_end = address(in);
  const std::uint32_t required = size(in);
  const auto got = tarn_fuzz::call([&] { return tarn_runtime::executable_region_base(graph, runtime_end, required); });
  if (overflow) {
    FUZZ_REQUIRE(!got.stopped() && tarn_fuzz::message_of(*got.value) == "allocation address overflow",
                 "executable_region_base must report the overflowing allocation");
    return;
  }
  const auto direct = tarn_fuzz::call([&] {
    return tarn_runtime::executable_region_base_for_tile(expected_ranges, std::nullopt, runtime_end, required, {});
  });
  FUZZ_REQUIRE(got.stopped() == direct.stopped() && got.fault == direct.fault,
               "graph entry and search stop differently");
  if (!got.stopped()) FUZZ_REQUIRE(*got.value == *direct.value, "graph entry and search disagree");
}

void check_arithmetic(FuzzedDataProvider& in) {
  const auto value = in.ConsumeIntegral<std::uint32_t>();
  const std::uint32_t alignment = in.ConsumeBool() ? std::uint32_t{1} << in.ConsumeIntegralInRange<int>(0, 31)
                                                   : in.ConsumeIntegral<std::uint32_t>();
  const auto up = tarn_fuzz::call([&] { return tarn_runtime::align_up(value, alignment); });
  if (alignment == 0 || std::uint64_t{value} + alignment > kMax32) {
    FUZZ_REQUIRE(up.stopped(), "align_up must stop on alignment 0 or a sum above 32 bits");
  } else {
    FUZZ_REQUIRE(!up.stopped() && *up.value == ((value + alignment - 1u) & ~(alignment - 1u)), "align_up formula");
    if (std::has_single_bit(alignment)) {
      FUZZ_REQUIRE(*up.value % alignment == 0 && *up.value >= value && *up.value - value < alignment,
                   "align_up is not the next multiple");
    }
  }
  const auto down = tarn_fuzz::call([&] { return tarn_runtime::align_down(value, alignment); });
  if (alignment == 0) {
    FUZZ_REQUIRE(down.stopped(), "align_down must stop on alignment 0");
  } else {
    FUZZ_REQUIRE(!down.stopped() && *down.value == (value & ~(alignment - 1u)), "align_down formula");
  }

  const auto transfers = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>()
                                          : in.ConsumeIntegralInRange<std::uint32_t>(0x7FFFFFF0u, 0x80000010u);
  const auto phases = tarn_fuzz::call([&] { return tarn_runtime::host_transfer_phase_count(transfers); });
  FUZZ_REQUIRE(!phases.stopped(), "host_transfer_phase_count must not stop");
  if (transfers >= 0x80000000u) {
    FUZZ_REQUIRE(tarn_fuzz::message_of(*phases.value) == "host phase count overflow",
                 "host phase overflow not reported");
  } else {
    FUZZ_REQUIRE(phases.value->has_value() && **phases.value == (transfers == 0 ? 0u : 2u * transfers - 1u),
                 "host phase count is not 2n - 1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  FuzzedDataProvider in(data, length);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      check_data_placement(in);
      break;
    case 1:
      check_executable_placement(in);
      break;
    case 2:
      check_graph_entry(in);
      break;
    default:
      check_arithmetic(in);
      break;
  }
  return 0;
}
