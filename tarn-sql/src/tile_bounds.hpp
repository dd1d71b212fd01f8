// The tiles a constraint on a card table's tile column leaves, as a range
// to seek: always a superset of the rows the constraint passes (SQLite
// checks the constraint again on every row), so that a value of another
// type or one out of range never loses a row.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tarn_sql::detail {

// Tiles [first, last) of the card.
struct TileRange {
  std::size_t first{};
  std::size_t last{};

  void keep_at_least(std::int64_t tile) noexcept {
    if (tile > 0) first = std::max(first, static_cast<std::size_t>(std::min<std::int64_t>(tile, max())));
  }
  void keep_at_most(std::int64_t tile) noexcept {
    if (tile < 0) {
      last = first;
    } else if (tile < max()) {
      last = std::min(last, static_cast<std::size_t>(tile) + 1);
    }
  }
  void keep_none() noexcept { last = first; }
  [[nodiscard]] bool empty() const noexcept { return first >= last; }

 private:
  static constexpr std::int64_t max() noexcept { return std::numeric_limits<std::int64_t>::max() - 1; }
};

// A constraint's operator as the range needs it.
enum class TileOp : std::uint8_t { Equal, Above, AtLeast, Below, AtMost };

// Narrows `range` by `tile {op} value`. A NULL passes no row; a value that
// is not a number after numeric affinity (a text such as 'x') is left to
// SQLite, and so is nothing narrowed.
inline void narrow(TileRange& range, TileOp op, sqlite3_value* value) {
  sqlite3_value* number = sqlite3_value_dup(value);  // numeric affinity changes the value it is applied to
  if (number == nullptr) return;
  const int type = sqlite3_value_numeric_type(number);
  const std::int64_t integer = sqlite3_value_int64(number);
  const double real = sqlite3_value_double(number);
  sqlite3_value_free(number);
  if (type == SQLITE_NULL) return range.keep_none();
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return;
  if (type == SQLITE_FLOAT && !std::isfinite(real)) {
    // No tile lies beyond an infinity; NaN is not stored by SQLite.
    const bool above = real > 0;
    if (op == TileOp::Equal || (above && (op == TileOp::Above || op == TileOp::AtLeast)) ||
        (!above && (op == TileOp::Below || op == TileOp::AtMost))) {
      range.keep_none();
    }
    return;
  }
  // A real's nearest whole tiles on either side, held where a conversion
  // is defined (no card has -1 or 9e18 tiles, so the clamp loses nothing).
  const auto whole = [](double x) { return static_cast<std::int64_t>(std::clamp(x, -1.0, 9.0e18)); };
  const auto floor_of = [&] { return type == SQLITE_INTEGER ? integer : whole(std::floor(real)); };
  const auto ceil_of = [&] { return type == SQLITE_INTEGER ? integer : whole(std::ceil(real)); };
  switch (op) {
    case TileOp::Equal:
      if (type == SQLITE_FLOAT && std::floor(real) != real) return range.keep_none();
      range.keep_at_least(ceil_of());
      range.keep_at_most(floor_of());
      return;
    case TileOp::Above:
      range.keep_at_least(type == SQLITE_INTEGER
                              ? (integer == std::numeric_limits<std::int64_t>::max() ? integer : integer + 1)
                              : floor_of() + 1);
      return;
    case TileOp::AtLeast:
      range.keep_at_least(ceil_of());
      return;
    case TileOp::Below:
      range.keep_at_most(type == SQLITE_INTEGER
                             ? (integer == std::numeric_limits<std::int64_t>::min() ? integer : integer - 1)
                             : ceil_of() - 1);
      return;
    case TileOp::AtMost:
      range.keep_at_most(floor_of());
      return;
  }
}

}  // namespace tarn_sql::detail
