// Half-open ranges [start, end) of addresses, phases and step indices.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace tarn {

template <std::unsigned_integral T>
struct HalfOpenRange {
  T start{};
  T end{};

  friend bool operator==(const HalfOpenRange&, const HalfOpenRange&) = default;
};

// A range of tile-memory byte addresses.
using AddressRange = HalfOpenRange<std::uint32_t>;
// A range of phase numbers or step indices.
using IndexRange = HalfOpenRange<std::size_t>;

}  // namespace tarn
