// Report tables declared once. A table is a name, a line of documentation
// and a list of columns; a column is its name, type, whether it can be
// empty, unit, CSV number format, a line of documentation, how its value is
// read from the analysis's record, and its title where a terminal table
// shows it. The CSV writer, the terminal tables and the Python extension
// walk these declarations at run time (as anything that lists tables can),
// so adding a column is one edit: its entry in the declaration.
//
//   inline constexpr Column<CardAttribution> kTileColumns[] = {
//       {.name = "span_cycles", .type = Type::UInt64, .unit = Unit::Cycles,
//        .doc = "from the tile's first placed sample's start to its last one's end",
//        .read = [](const auto& a, std::size_t t) -> Cell { return a.tiles[t].span_cycles; }},
//   };
//   for (const auto& column : kAttribution.columns) std::cout << column.name << ": " << column.doc << '\n';
//
// Reading a cell allocates nothing: a Cell holds a number, or a view of text
// that the record (or the program) holds, so that tables of a whole card
// are written without an allocation per cell.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/report/timeline.hpp"

namespace tarn_report::table {

// What a column holds, as a consumer stores it (a NumPy dtype, an SQL type).
enum class Type : std::uint8_t { UInt32, UInt64, Int64, Real, Boolean, Text };

// What a number counts; None for texts, flags and identifiers.
enum class Unit : std::uint8_t { None, Count, Cycles, Microseconds, Share, Bytes, Tile, Address };

// How a CSV file writes a column's value. Exact: integers in decimal,
// booleans as true and false, texts as RFC 4180 fields, reals in the
// shortest form that reads back. Fixed1 and Fixed6: reals rounded to one
// and six decimals. Microseconds: the cell holds whole cycles, written as
// the exact decimal of their time rounded down to the table's tick (see
// TimeBase); elsewhere the value is that tick count's double.
// TimeDecimals: a real rounded to the table's time decimals. Hex: an
// address as 0x and lower-case digits.
enum class Csv : std::uint8_t { Exact, Fixed1, Fixed6, Microseconds, TimeDecimals, Hex };

// Whether the CSV file keeps a column's value exactly.
[[nodiscard]] constexpr bool exact_in_csv(Csv csv) noexcept { return csv == Csv::Exact || csv == Csv::Hex; }

// How a terminal table shows a column, figures rounded for reading
// (readable.hpp): Plain numbers in decimal, Name as text with control
// characters escaped (left aligned; every other form is right aligned),
// Count, Time (cycles at the table's clock), TimeChange (signed) and Share.
enum class TextForm : std::uint8_t { Hidden, Plain, Name, Count, Time, TimeChange, Share };

struct TextColumn {
  std::string_view title;
  TextForm form{TextForm::Hidden};
};

// One value of a table: empty (null), a number, a flag or a view of text.
class Cell {
 public:
  enum class Kind : std::uint8_t { Null, Unsigned, Signed, Real, Boolean, Text };

  constexpr Cell() noexcept = default;
  constexpr Cell(bool value) noexcept : kind_(Kind::Boolean), unsigned_(value ? 1 : 0) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) constexpr Cell(T value) noexcept : kind_(Kind::Unsigned), unsigned_(value) {}
  template <std::signed_integral T>
  constexpr Cell(T value) noexcept : kind_(Kind::Signed), signed_(value) {}
  constexpr Cell(double value) noexcept : kind_(Kind::Real), real_(value) {}
  constexpr Cell(std::string_view text) noexcept : kind_(Kind::Text), text_(text) {}
  // Without these a literal would become a bool, and a string would need two conversions.
  constexpr Cell(const char* text) noexcept : Cell(std::string_view(text)) {}
  Cell(const std::string& text) noexcept : Cell(std::string_view(text)) {}
  Cell(std::string&&) = delete;  // its text would not outlive the cell
  template <class T>
  constexpr Cell(const std::optional<T>& value) noexcept : Cell() {
    if (value) *this = Cell(*value);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  [[nodiscard]] constexpr bool null() const noexcept { return kind_ == Kind::Null; }
  [[nodiscard]] constexpr std::uint64_t unsigned_value() const noexcept { return unsigned_; }
  [[nodiscard]] constexpr std::int64_t signed_value() const noexcept { return signed_; }
  [[nodiscard]] constexpr double real() const noexcept { return real_; }
  [[nodiscard]] constexpr bool boolean() const noexcept { return unsigned_ != 0; }
  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }

 private:
  Kind kind_{Kind::Null};
  union {
    std::uint64_t unsigned_{};
    std::int64_t signed_;
    double real_;
  };
  std::string_view text_;
};

// Columns whose names a record decides: one per member it lists (a column
// of bytes per category met, say), named the column's name followed by the
// member's name.
template <class Record>
struct Family {
  std::size_t (*members)(const Record&) = nullptr;
  std::string_view (*member)(const Record&, std::size_t member) = nullptr;
  Cell (*read)(const Record&, std::size_t row, std::size_t member) = nullptr;
};

template <class Record>
struct Column {
  std::string_view name;
  Type type{};
  bool nullable{false};  // some rows hold no value
  Unit unit{Unit::None};
  Csv csv{Csv::Exact};
  std::string_view doc;
  Cell (*read)(const Record&, std::size_t row) = nullptr;  // null for a family
  TextColumn text{};                                       // hidden unless a terminal table shows it
  Family<Record> family{};
};

template <class Record>
struct Table {
  std::string_view name;  // unique over the report's tables; the CSV file's name where it has one
  std::string_view doc;
  std::size_t (*rows)(const Record&) = nullptr;
  std::span<const Column<Record>> columns;
  // The clock and tick of its Microseconds, TimeDecimals and Time columns.
  const TimeBase* (*time_base)(const Record&) = nullptr;
};

// A column as one record lays it out: a plain column, or one member of a
// family.
template <class Record>
struct Field {
  const Column<Record>* column{};
  std::size_t member{};

  [[nodiscard]] Cell read(const Record& record, std::size_t row) const {
    return column->read != nullptr ? column->read(record, row) : column->family.read(record, row, member);
  }
  void append_name(std::string& out, const Record& record) const {
    out.append(column->name);
    if (column->read == nullptr) out.append(column->family.member(record, member));
  }
};

// The fields of a table for one record, in column order.
template <class Record>
[[nodiscard]] std::vector<Field<Record>> fields(const Table<Record>& table, const Record& record) {
  std::vector<Field<Record>> out;
  out.reserve(table.columns.size());
  for (const Column<Record>& column : table.columns) {
    if (column.read != nullptr) {
      out.push_back({&column, 0});
    } else {
      for (std::size_t m = 0; m < column.family.members(record); ++m) out.push_back({&column, m});
    }
  }
  return out;
}

// A Real column's value as a double: a Microseconds cell's whole cycles as
// their time in microseconds rounded down to the tick (exact below 2^53
// ticks), any other number as it is; 0 for an empty cell.
[[nodiscard]] double real_value(const Cell& cell, Csv csv, const TimeBase* base) noexcept;

}  // namespace tarn_report::table
