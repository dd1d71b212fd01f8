// Which metadata values the binary trace writes as integers: those whose
// text is a canonical decimal integer within 64 bits, which a viewer shows
// as the same text. Inline: every argument of every slice asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tarn/base/text.hpp"

namespace tarn_report::detail {

struct Integer {
  std::uint64_t magnitude{};
  bool negative{};
};

// The integer a text is in canonical form: "0", or digits without a leading
// zero, after a '-' for a negative one, within 64 bits (-2^63 to 2^64 - 1).
// None for any other text ("007", "+5", "-0", "0x7e000", "64x64").
[[nodiscard]] inline std::optional<Integer> canonical_integer(std::string_view text) noexcept {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const auto magnitude = tarn::text::parse_decimal(text);
  // "-0" has no integer of its own, and below -2^63 none fits.
  if (!magnitude || (negative && (*magnitude == 0 || *magnitude > (std::uint64_t{1} << 63)))) return std::nullopt;
  return Integer{.magnitude = *magnitude, .negative = negative};
}

}  // namespace tarn_report::detail
