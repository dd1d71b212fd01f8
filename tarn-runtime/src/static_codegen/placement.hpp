// Placing word tables (template records, run tables) in the record area:
// the shared cursor arithmetic of both static code generation planners, so
// that neither can wrap an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarn/base/error.hpp"

namespace tarn_runtime::static_codegen::detail {

// `cursor` rounded up to a multiple of four, as (cursor + 3) with the two low
// bits cleared; an overflow of cursor + 3 stops with an internal error.
[[nodiscard]] std::uint32_t round_up_to_word(std::uint32_t cursor);

// What the caller's tables are called in placement errors.
struct PlacementMessages {
  std::string_view count_subject;     // "{subject} {count} does not fit in 32 bits"
  std::string_view size_overflow;     // 4 * count exceeds 0xFFFFFFFF
  std::string_view address_overflow;  // address + size exceeds 0xFFFFFFFF
};

// The end of `word_count` four-byte words placed at `address`.
[[nodiscard]] tarn::Result<std::uint32_t> place_words(std::uint32_t address, std::size_t word_count,
                                                      const PlacementMessages& messages);

}  // namespace tarn_runtime::static_codegen::detail
