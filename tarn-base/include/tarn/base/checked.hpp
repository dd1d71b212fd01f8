// Checked integer arithmetic: every helper returns an empty optional instead
// of wrapping, so that each caller turns the overflow into the error (or the
// internal stop) that names the quantity.
//
//   auto end = tarn::checked_add(address, size);
//   if (!end) return tarn::fail("allocation address overflow");
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <utility>

namespace tarn {

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T left, T right) noexcept {
  T result{};
  if (__builtin_add_overflow(left, right, &result)) return std::nullopt;
  return result;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T left, T right) noexcept {
  T result{};
  if (__builtin_sub_overflow(left, right, &result)) return std::nullopt;
  return result;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T left, T right) noexcept {
  T result{};
  if (__builtin_mul_overflow(left, right, &result)) return std::nullopt;
  return result;
}

// Addition that stops at the largest value of T instead of wrapping.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T left, T right) noexcept {
  T result{};
  if (__builtin_add_overflow(left, right, &result)) return std::numeric_limits<T>::max();
  return result;
}

// `value` as a To when it fits, else empty.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_narrow(From value) noexcept {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

// `value` as a To, clamped to To's largest value (for unsigned sizes that a
// 32-bit field reports as "at least this much").
template <std::unsigned_integral To, std::unsigned_integral From>
[[nodiscard]] constexpr To saturating_narrow(From value) noexcept {
  if (value > std::numeric_limits<To>::max()) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// The low bits of `value` as a To: the one narrowing that keeps
// low bits without a check (profile step indices, phases and epochs).
template <std::unsigned_integral To, std::unsigned_integral From>
[[nodiscard]] constexpr To low_bits(From value) noexcept {
  return static_cast<To>(value);
}

}  // namespace tarn
