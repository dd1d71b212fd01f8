// The report tables' declarations (table.hpp) and the writers that walk
// them: every declared table is well formed, and each CSV format and
// terminal form writes a cell as it says.
#include "tarn/report/table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "table_csv.hpp"
#include "table_text.hpp"
#include "tarn/report/report_tables.hpp"

namespace {

using tarn_report::table::Cell;
using tarn_report::table::Column;
using tarn_report::table::Csv;
using tarn_report::table::Table;
using tarn_report::table::TextForm;
using tarn_report::table::Type;

// A literal is text (not the bool a pointer converts to); an empty optional is an empty cell.
static_assert(Cell("gaps").kind() == Cell::Kind::Text);
static_assert(Cell(std::optional<std::uint32_t>{}).null());
// A filled optional is unwrapped, so the cell holds the number itself.
static_assert(Cell(std::optional<std::uint32_t>{7}).unsigned_value() == 7);
static_assert(Cell(true).kind() == Cell::Kind::Boolean);
// Signed values keep a kind of their own, apart from the unsigned ones, so a negative number is
// not wrapped to a huge one.
static_assert(Cell(std::int64_t{-3}).kind() == Cell::Kind::Signed);

// Visits each table through a generic lambda, because tables differ in the type of record they
// read. The traces add the table's and column's names to a failure, which would otherwise point
// only at this shared code.
TEST(ReportTables, EveryDeclarationIsWellFormed) {
  std::set<std::string_view> tables;
  tarn_report::table::for_each_table([&](const auto& table) {
    SCOPED_TRACE(std::string(table.name));
    EXPECT_TRUE(tables.insert(table.name).second) << "a second table of that name";
    EXPECT_FALSE(table.doc.empty());
    EXPECT_NE(table.rows, nullptr);
    std::set<std::string_view> names;
    for (const auto& column : table.columns) {
      SCOPED_TRACE(std::string(column.name));
      EXPECT_TRUE(names.insert(column.name).second) << "a second column of that name";
      EXPECT_FALSE(column.doc.empty());
      const bool family = column.family.read != nullptr;
      // Holds only if exactly one of the two readers is set: with neither, the left side is true
      // and the right false, and with both it is the other way round.
      EXPECT_EQ(column.read == nullptr, family) << "a column reads either itself or a family's members";
      if (family) {
        EXPECT_TRUE(column.family.members != nullptr && column.family.member != nullptr);
      }
      switch (column.csv) {
        case Csv::Fixed1:
        case Csv::Fixed6:
        case Csv::TimeDecimals:
        case Csv::Microseconds:
          // The type describes the value as written, not the cell: a Microseconds column may read
          // whole cycles, but its CSV text is a decimal number.
          EXPECT_EQ(column.type, Type::Real);
          break;
        case Csv::Hex:
          EXPECT_TRUE(column.type == Type::UInt32 || column.type == Type::UInt64);
          break;
        case Csv::Exact:
          break;
      }
      // Either output can make a column depend on the clock, so a column that is plain in the CSV
      // still counts when its terminal form is a time.
      const bool timed = column.csv == Csv::Microseconds || column.csv == Csv::TimeDecimals ||
                         column.text.form == TextForm::Time || column.text.form == TextForm::TimeChange;
      if (timed) {
        EXPECT_NE(table.time_base, nullptr) << "its times need the table's clock";
      }
      // A hidden column never reaches the terminal, so only the others need a heading.
      if (column.text.form != TextForm::Hidden) {
        EXPECT_FALSE(column.text.title.empty());
      }
      if (column.text.form == TextForm::Name) {
        EXPECT_EQ(column.type, Type::Text);
      }
    }
  });
  // Catches a table that drops out of for_each_table, which the checks inside the loop could not
  // notice. Adding a table means raising this number.
  EXPECT_EQ(tables.size(), 20u);
}

// A record of one value per row, for cells of every form.
struct Values {
  // Tables hand out a pointer to this member, so the record must live for as long as a writer uses
  // it.
  tarn_report::TimeBase time_base;
  std::vector<Cell> cells;
  std::vector<std::string_view> members;
};

// One column of `kCsv` over the cells, at 1 GHz (a tick of 2^-10 us, three decimals).
template <Csv kCsv>
std::string csv_of(std::vector<Cell> cells) {
  // The format is a template parameter because a constexpr column cannot use a function argument.
  // The column is declared Real for all formats, yet tests pass text and booleans through it: the
  // writer goes by the cell's own kind.
  static constexpr Column<Values> kColumns[] = {{.name = "value",
                                                 .type = Type::Real,
                                                 .nullable = true,
                                                 .csv = kCsv,
                                                 .doc = "the value",
                                                 .read = [](const Values& v, std::size_t r) { return v.cells[r]; }}};
  // The table refers to kColumns, and a constexpr object can only do so if the columns have static
  // storage.
  static constexpr Table<Values> kTable{.name = "values",
                                        .doc = "values",
                                        .rows = [](const Values& v) { return v.cells.size(); },
                                        .columns = kColumns,
                                        .time_base = [](const Values& v) { return &v.time_base; }};
  // The temporary record lasts until the full expression ends, so the time base pointer stays
  // valid during the call.
  return tarn_report::detail::table_csv(
      kTable, Values{.time_base = *tarn_report::time_base(1'000'000'000), .cells = std::move(cells), .members = {}});
}

TEST(TableCsv, EachFormatWritesItsCells) {
  // The largest 64-bit value would lose digits on a detour through double. The empty cell becomes
  // an empty line, distinct from the 0 after it.
  EXPECT_EQ(csv_of<Csv::Exact>({Cell(std::uint64_t{18446744073709551615u}), Cell(), Cell(0u)}),
            "value\n18446744073709551615\n\n0\n");
  EXPECT_EQ(csv_of<Csv::Exact>({Cell(std::int64_t{-42}), Cell(true), Cell(false)}), "value\n-42\ntrue\nfalse\n");
  // A comma or quote makes the writer quote the cell and double its inner quotes, and a leading
  // space makes it quote too. The byte 0xFF is not valid UTF-8 and comes out as the replacement
  // character U+FFFD.
  EXPECT_EQ(csv_of<Csv::Exact>({Cell("plain"), Cell("a, \"b\""), Cell(" padded"), Cell("\xFF")}),
            "value\nplain\n\"a, \"\"b\"\"\"\n\" padded\"\n\xEF\xBF\xBD\n");
  // 2.25 is exact in binary, so one decimal is a true tie, and it goes to the even digit, 2.2. The
  // million shows that no exponent is written.
  EXPECT_EQ(csv_of<Csv::Fixed1>({Cell(2.25), Cell(1e6)}), "value\n2.2\n1000000.0\n");
  EXPECT_EQ(csv_of<Csv::Fixed6>({Cell(1.0 / 3.0), Cell()}), "value\n0.333333\n\n");
  // The cells are cycles: 4294967295 of them at 1 GHz are 4294967.295 us. The nearest multiple of
  // 1/1024 us has the fraction 302/1024 = 0.294921875, written out in full. 1000 cycles are
  // exactly 1 us and get no decimals.
  EXPECT_EQ(csv_of<Csv::Microseconds>({Cell(std::uint64_t{4294967295u}), Cell(std::uint64_t{1000})}),
            "value\n4294967.294921875\n1\n");
  EXPECT_EQ(csv_of<Csv::TimeDecimals>({Cell(1.23456)}), "value\n1.235\n");
  EXPECT_EQ(csv_of<Csv::Hex>({Cell(0x5a000u), Cell(0u)}), "value\n0x5a000\n0x0\n");
}

TEST(TableCsv, AFamilyIsAColumnPerMemberNamedAfterIt) {
  // The member reader returns 10 * r + m, so swapped indices would show: row 0 must read 0,1 and
  // not 0,10.
  static constexpr Column<Values> kColumns[] = {
      {.name = "row",
       .type = Type::UInt64,
       .doc = "the row",
       .read = [](const Values&, std::size_t r) -> Cell { return r; }},
      {.name = "bytes_",
       .type = Type::UInt32,
       .doc = "per member",
       .family = {.members = [](const Values& v) { return v.members.size(); },
                  .member = [](const Values& v, std::size_t m) { return v.members[m]; },
                  .read = [](const Values&, std::size_t r, std::size_t m) -> Cell { return 10 * r + m; }}},
  };
  static constexpr Table<Values> kTable{
      .name = "family", .doc = "a family", .rows = [](const Values&) -> std::size_t { return 2; }, .columns = kColumns};
  // The member's name is appended to bytes_ before quoting, so the comma puts the whole heading in
  // quotes.
  EXPECT_EQ(tarn_report::detail::table_csv(kTable, Values{.members = {"home", "odd, name"}}),
            "row,bytes_home,\"bytes_odd, name\"\n0,0,1\n1,10,11\n");
  // With no members the family adds no column, not even an empty one, and the rows keep their
  // other cells.
  EXPECT_EQ(tarn_report::detail::table_csv(kTable, Values{}), "row\n0\n1\n");
}

TEST(TableText, ShowsTheChosenRowsInEachColumnsForm) {
  static constexpr Column<Values> kColumns[] = {
      {.name = "name",
       .type = Type::Text,
       .doc = "a name",
       .read = [](const Values&, std::size_t r) -> Cell { return r == 0 ? "gemm\x1B" : "gelu"; },
       .text = {"name", TextForm::Name}},
      {.name = "hidden",
       .type = Type::UInt64,
       .doc = "not shown",
       .read = [](const Values&, std::size_t r) -> Cell { return r; }},
      {.name = "cycles",
       .type = Type::UInt64,
       .nullable = true,
       .doc = "cycles",
       .read = [](const Values& v, std::size_t r) { return v.cells[r]; },
       .text = {"time", TextForm::Time}},
  };
  static constexpr Table<Values> kTable{.name = "text",
                                        .doc = "a text table",
                                        .rows = [](const Values& v) { return v.cells.size(); },
                                        .columns = kColumns,
                                        .time_base = [](const Values& v) { return &v.time_base; }};
  const Values values{
      .time_base = *tarn_report::time_base(1'000'000'000), .cells = {Cell(std::uint64_t{1500}), Cell()}, .members = {}};
  // The rows come out in the order listed, not in the table's order, so the gelu row is printed
  // first.
  const std::vector<std::size_t> rows{1, 0};
  // The escape byte is printed as the four characters \x1b, which makes that name 8 wide and sets
  // the column's width. Names align left and times right; 1500 cycles at 1 GHz are 1.500 us, and
  // the empty cell shows the given dash.
  EXPECT_EQ(tarn_report::detail::table_text(kTable, values, rows, "-"),
            "name          time\n"
            "--------  --------\n"
            "gelu             -\n"
            "gemm\\x1b  1.500 us\n");
}

}  // namespace
