/*
 * Computes where tables of four-byte words start and end in a 32-bit address space: a caller
 * rounds its cursor up, places the words there and takes the returned end as the next cursor.
 */
#include "placement.hpp"

#include "tarn/base/checked.hpp"
#include "tarn/base/text.hpp"

namespace tarn_runtime::static_codegen::detail {

std::uint32_t round_up_to_word(std::uint32_t cursor) {
  const std::uint32_t padded = tarn::value_or_internal(tarn::checked_add<std::uint32_t>(cursor, 3),
                                                       "record area cursor overflows when rounded up to four bytes");
  // A cursor of 5 gives 8 & ~3 = 8, and 8 gives 11 & ~3 = 8, so an aligned cursor stays put.
  return padded & ~std::uint32_t{3};
}

tarn::Result<std::uint32_t> place_words(std::uint32_t address, std::size_t word_count,
                                        const PlacementMessages& messages) {
  const auto count = tarn::checked_narrow<std::uint32_t>(word_count);
  if (!count) {
    return tarn::fail(
        tarn::ErrorKind::OutOfRange,
        tarn::text::concat({messages.count_subject, " ", tarn::text::decimal(word_count), " does not fit in 32 bits"}));
  }
  // Three words at address 16 take 12 bytes and end at 28.
  const auto size = tarn::checked_mul<std::uint32_t>(*count, 4);
  if (!size) return tarn::fail(tarn::ErrorKind::OutOfRange, std::string(messages.size_overflow));
  const auto end = tarn::checked_add(address, *size);
  if (!end) return tarn::fail(tarn::ErrorKind::OutOfRange, std::string(messages.address_overflow));
  return *end;
}

}  // namespace tarn_runtime::static_codegen::detail
