// The two sides of a comparison, the base runs and the new runs, as one
// value: a figure taken on both sides is a Sides<T>, and code that treats
// both alike loops over kSides instead of choosing between two names.
//
//   Sides<std::uint64_t> span{.base = 100, .next = 150};
//   for (const Side side : kSides) total[side] += span[side];
#pragma once

#include <array>
#include <cstdint>

namespace tarn_report {

enum class Side : std::uint8_t { Base, New };

inline constexpr std::array<Side, 2> kSides{Side::Base, Side::New};

template <class T>
struct Sides {
  T base{};
  T next{};  // the new side's ("new" is taken)

  [[nodiscard]] constexpr T& operator[](Side side) noexcept { return side == Side::Base ? base : next; }
  [[nodiscard]] constexpr const T& operator[](Side side) const noexcept { return side == Side::Base ? base : next; }
  friend bool operator==(const Sides&, const Sides&) = default;
};

}  // namespace tarn_report
