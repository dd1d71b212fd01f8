#include "tarn/base/factor_text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>
#include <string>
#include <system_error>

namespace tarn::text {
namespace {

// Digits alone, whole: "017" is 17; none, a sign or anything else fails.
template <class Number>
bool whole_number(std::string_view text, Number& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// `top` / `bottom` in lowest terms, if both then fit 32 bits.
std::optional<Fraction> lowest_terms(std::uint64_t top, std::uint64_t bottom) {
  const std::uint64_t divisor = std::gcd(top, bottom);  // bottom is at least 1
  top /= divisor;
  bottom /= divisor;
  if (top > std::numeric_limits<std::uint32_t>::max() || bottom > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return Fraction{static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom)};
}

}  // namespace

std::optional<Fraction> parse_factor(std::string_view text) noexcept {
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::uint32_t top = 0;
    std::uint32_t bottom = 0;
    if (!whole_number(text.substr(0, slash), top) || !whole_number(text.substr(slash + 1), bottom) || bottom == 0)
      return std::nullopt;
    return lowest_terms(top, bottom);
  }
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  // 10^9 is a denominator that 32 bits hold.
  if (point != std::string_view::npos && (fraction.empty() || fraction.size() > 9)) return std::nullopt;
  std::uint32_t units = 0;
  std::uint64_t parts = 0;
  if (!whole_number(whole, units)) return std::nullopt;
  if (!fraction.empty() && !whole_number(fraction, parts)) return std::nullopt;
  std::uint64_t scale = 1;
  for (std::size_t n = 0; n < fraction.size(); ++n) scale *= 10;
  return lowest_terms(std::uint64_t{units} * scale + parts, scale);
}

Result<std::vector<TileRange>> parse_tile_list(std::string_view text) {
  std::vector<TileRange> ranges;
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t to = text.find(',', from);
    if (to == std::string_view::npos) to = text.size();
    const std::string_view item = text.substr(from, to - from);
    const std::size_t dash = item.find('-');
    TileRange range;
    bool read = whole_number(item.substr(0, dash), range.first);
    range.last = range.first;
    if (read && dash != std::string_view::npos) read = whole_number(item.substr(dash + 1), range.last);
    if (!read) {
      return fail("tiles \"" + std::string(text) + "\" are not a list of tiles and ranges such as 5,17,100-103");
    }
    if (range.last < range.first) {
      return fail("tiles " + std::to_string(range.first) + "-" + std::to_string(range.last) + " run backwards");
    }
    ranges.push_back(range);
    from = to + 1;
  }
  std::sort(ranges.begin(), ranges.end(), [](const TileRange& a, const TileRange& b) { return a.first < b.first; });
  std::vector<TileRange> merged;
  for (const TileRange& range : ranges) {
    if (!merged.empty() && (merged.back().last >= range.first || merged.back().last + 1 == range.first)) {
      merged.back().last = std::max(merged.back().last, range.last);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

}  // namespace tarn::text
