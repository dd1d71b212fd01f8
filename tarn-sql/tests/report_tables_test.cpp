// The report tables: every table's rows are the rows of the CSV file tarn
// report writes of it (each value as its column's CSV format writes it),
// the tables without a file hold their records' values, a lookup by any
// column finds what a scan finds, and several captures are schemas of
// their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "report_catalog.hpp"
#include "sql_fixture.hpp"
#include "sqlite_handles.hpp"
#include "tarn/report/attribution_csv.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/report/kernel_summary_csv.hpp"
#include "tarn/report/memory_usage.hpp"
#include "tarn/report/memory_usage_csv.hpp"
#include "tarn/report/opportunity_csv.hpp"
#include "text_forms.hpp"
#include "vtables.hpp"

namespace tarn_sql::testing {
namespace {

using tarn_report::table::Csv;
using tarn_report::table::Type;

// RFC 4180 records: fields unquoted.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  // Splits the text in one pass, with `quoted` deciding whether a comma or line feed separates or
  // belongs to the field. A record is stored at its line feed, so the text has to end with one for
  // its last record to count. A carriage return would stay in its field.
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the extra step skips its second half. So
      // "a, ""b""" reads as a, "b" and the field stays open until the single quote at its end.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // gathered in it.
      field.clear();
    } else if (c == '\n') {
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
    } else {
      field.push_back(c);
    }
  }
  return records;
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  // to_chars ignores the locale and writes no terminating zero, hence the string is built from the
  // end pointer.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, end.ptr);
}

// Whether the SQL value (as text) is the CSV file's field for a column of
// that type and format.
::testing::AssertionResult same_value(const std::string& sql, const std::string& csv, Type type, Csv format,
                                      const tarn_report::TimeBase* base) {
  const auto fail = [&] { return ::testing::AssertionFailure() << "SQL " << sql << " against CSV " << csv; };
  // The fixture gives an SQL NULL as the text NULL, and the file has an empty field there. This
  // comes first because the conversions below would throw on that text.
  if (sql == "NULL") return csv.empty() ? ::testing::AssertionSuccess() : fail();
  // The SQL value has its full precision while the file may have rounded it, so it is first
  // brought to the file's form. With Fixed1, an SQL value of 12.34 becomes 12.3 and must equal the
  // field as text.
  switch (format) {
    case Csv::Fixed1:
      return fixed(std::stod(sql), 1) == csv ? ::testing::AssertionSuccess() : fail();
    case Csv::Fixed6:
      return fixed(std::stod(sql), 6) == csv ? ::testing::AssertionSuccess() : fail();
    // The number of decimals comes from the record's time base, so a column of this format needs a
    // table that has one: `base` is null for the others.
    case Csv::TimeDecimals:
      return fixed(std::stod(sql), static_cast<int>(base->decimals)) == csv ? ::testing::AssertionSuccess() : fail();
    case Csv::Microseconds:
      // The file's decimal is the tick count's exact value: it reads back as the very double.
      return std::stod(sql) == std::stod(csv) ? ::testing::AssertionSuccess() : fail();
    case Csv::Hex: {
      // The SQL side is a decimal integer, the file has lower-case hex digits after 0x: 255
      // matches 0xff. Two characters and the at most 16 digits of a 64-bit value fit the 24 bytes.
      char buffer[24] = "0x";
      const auto end = std::to_chars(buffer + 2, buffer + sizeof buffer, std::stoull(sql), 16);
      return std::string(buffer, end.ptr) == csv ? ::testing::AssertionSuccess() : fail();
    }
    // Exact has no rendering of its own, so the column's type decides below how the two texts are
    // compared.
    case Csv::Exact:
      break;
  }
  // SQLite has no boolean type: the table gives 1 or 0 where the file has true or false.
  if (type == Type::Boolean) return (sql == "1" ? "true" : "false") == csv ? ::testing::AssertionSuccess() : fail();
  // Compared as numbers, since one double can be spelt in more than one way.
  if (type == Type::Real) return std::stod(sql) == std::stod(csv) ? ::testing::AssertionSuccess() : fail();
  return sql == csv ? ::testing::AssertionSuccess() : fail();
}

// The CSV file tarn report writes of each table that has one.
std::map<std::string, std::string> report_csvs(CaptureRun& run) {
  // The keys are the SQL names of the tables, which the test below uses to pair a table with its
  // file. A key that no served table bears makes its final count fail.
  const auto* attribution = *run.attribution();
  return {{"summary", tarn_report::summary_csv(**run.summary())},
          {"tiles", tarn_report::attribution_csv(*attribution)},
          {"syncs", tarn_report::syncs_csv(*attribution)},
          {"critical_path", tarn_report::critical_path_csv(*attribution)},
          {"card_tiles", tarn_report::memory_usage_csv(*(*run.card_tiles())->usage)},
          {"opportunities", tarn_report::opportunities_csv(**run.opportunities())},
          {"opportunity_tiles", tarn_report::opportunity_tiles_csv(**run.opportunities())}};
}

TEST(ReportTables, EveryTableWithAFileHoldsTheFilesRows) {
  // The same 24 and 6 go into the variation and into the capture it is applied to, so change them
  // together. The shared small demo has no variation, hence a capture of its own.
  const auto variation = tarn_synthetic_card::imbalance_variation(7, 24, 6);
  const auto demo = demo_capture(24, 6, variation);
  auto& run = *demo->run;
  auto db = database_of(run);
  const auto files = report_csvs(run);
  std::size_t checked = 0;
  // The lambda is a template because each table has its own Record type, which also selects the
  // record that its fields are read from.
  detail::for_each_served_table(
      [&]<class Record>(const tarn_report::table::Table<Record>& table, std::string_view name) {
        const auto file = files.find(std::string(name));
        // Leaves the lambda for this table alone; the loop goes on with the next one.
        if (file == files.end()) return;
        SCOPED_TRACE(std::string(name));
        ++checked;
        const Record& record = **detail::record_of<Record>(run);
        const auto* base = table.time_base != nullptr ? table.time_base(record) : nullptr;
        const auto fields = tarn_report::table::fields(table, record);
        const auto csv = parse_csv(file->second);
        const auto rows = query(db, "SELECT * FROM " + std::string(name));
        // A failing ASSERT returns from the lambda, not from the test, so the other tables are
        // still compared. The table has been counted by then, which keeps the last check about
        // missing tables only.
        ASSERT_EQ(rows.error, "");
        ASSERT_FALSE(csv.empty());
        EXPECT_EQ(rows.columns, csv[0]);
        // The file's first record is its header, so it has one record more than the table has
        // rows, and row r is compared with record r + 1. The sizes are asserted because the loops
        // index by them.
        ASSERT_EQ(rows.rows.size() + 1, csv.size());
        // Without rows the loops would compare nothing and the test would pass on an empty table.
        ASSERT_GT(rows.rows.size(), 0u);
        for (std::size_t r = 0; r < rows.rows.size(); ++r) {
          for (std::size_t c = 0; c < fields.size(); ++c) {
            const auto& column = *fields[c].column;
            EXPECT_TRUE(same_value(rows.rows[r][c], csv[r + 1][c], column.type, column.csv, base))
                << "row " << r << ", " << rows.columns[c];
          }
        }
      });
  // Shows that every file met its table: a table renamed or no longer served would otherwise be
  // skipped silently.
  EXPECT_EQ(checked, files.size());
}

TEST(ReportTables, TablesWithoutAFileHoldTheirRecords) {
  auto& demo = small_demo();
  auto& run = *demo.run;
  auto db = database_of(run);
  const auto& gating = (*run.attribution())->gating_kernels;
  const auto kernels = query(db,
                             "SELECT kind, operation, kernel, label, syncs, total_wait_cycles, tile "
                             "FROM gating_kernels");
  ASSERT_EQ(kernels.rows.size(), gating.size());
  for (std::size_t g = 0; g < gating.size(); ++g) {
    // The texts stand in the order of the SELECT list above, and row g has to be record g, as the
    // query asks for no order.
    EXPECT_EQ(kernels.rows[g], (std::vector<std::string>{
                                   std::string(tarn_package::to_string(gating[g].step.kind)), gating[g].step.operation,
                                   gating[g].step.kernel, gating[g].step.label, std::to_string(gating[g].syncs),
                                   std::to_string(gating[g].total_wait_cycles), std::to_string(gating[g].tile)}));
  }
  // The regions as Python's Capture.memory has them, tile after tile; a
  // value past 2^63 - 1 (a region live to the end) as the nearest REAL.
  const auto& profile = **run.memory_profile();
  // SQLite's integers are signed 64-bit. A value of 2^63 - 1 is still written as an integer, while
  // 2^64 - 1 goes through a double and comes out as 2^64, written by the same helper the library
  // has for REAL values.
  const auto wide = [](std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(value);
    std::string text;
    detail::append_real(text, static_cast<double>(value));
    return text;
  };
  std::vector<std::vector<std::string>> expected;
  for (const auto& tile : profile.tiles) {
    for (const auto& region : tile.regions) {
      expected.push_back({std::to_string(tile.logical_tile), std::to_string(tile.physical_tile),
                          std::to_string(region.address), std::to_string(region.size), wide(region.live_from),
                          wide(region.live_until), region.category, region.name,
                          region.tensor ? std::to_string(*region.tensor) : "NULL"});
    }
  }
  // Without ORDER BY, so the comparison also fixes the order of the rows: tiles as the profile has
  // them, and each tile's regions in turn.
  const auto regions = query(db, "SELECT * FROM memory_regions");
  EXPECT_THAT(regions.columns, ::testing::ElementsAre("tile", "physical_tile", "address", "size", "live_from",
                                                      "live_until", "category", "name", "tensor"));
  EXPECT_EQ(regions.rows, expected);
}

TEST(ReportTables, LookupsFindWhatAScanFinds) {
  auto& demo = small_demo();
  auto db = database_of(*demo.run);
  for (const std::string table : {"syncs", "tiles", "summary", "card_tiles"}) {
    const auto all = query(db, "SELECT * FROM " + table);
    ASSERT_EQ(all.error, "");
    // Every column is tried, so a lookup that is wrong for one type or one nullable column is
    // found without naming the column here.
    for (std::size_t c = 0; c < all.columns.size(); ++c) {
      // Each value of the column, and values no row holds, of every type.
      std::vector<std::string> keys;
      for (const auto& row : all.rows) keys.push_back(row[c] == "NULL" ? "NULL" : detail::literal(row[c]));
      for (const auto& row : all.rows) {
        // A value made up of number characters also goes in bare, beside the form detail::literal
        // gives it, so the column is compared with a number too. An empty text is left out, as it
        // would leave the comparison without a right side.
        if (row[c] != "NULL" && !row[c].empty() && row[c].find_first_not_of("0123456789.-e") == std::string::npos)
          keys.push_back(row[c]);
      }
      // One literal for each of SQLite's storage classes: NULL, integer, real, text and blob. They
      // test keys whose type does not fit the column.
      keys.insert(keys.end(), {"NULL", "-1", "0.5", "'nothing'", "x'00'"});
      std::ranges::sort(keys);
      // unique drops equal neighbours only, so the sort has to come first. Columns with many equal
      // values would otherwise repeat the same two queries.
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      for (const auto& key : keys) {
        // Quoted because a column's name can be an SQL keyword.
        const std::string column = "\"" + all.columns[c] + "\"";
        const auto found = query(db, "SELECT * FROM " + table + " WHERE " + column + " = " + key);
        // The same comparison where no lookup can serve it: SQLite's own scan.
        const auto scanned = query(db, "SELECT * FROM " + table + " WHERE coalesce(" + column + " = " + key + ", 0)");
        ASSERT_EQ(found.error, "") << table << "." << column << " = " << key;
        // The coalesce makes an unknown comparison 0, which drops the row just as WHERE drops it
        // for NULL, so the two conditions mean the same. For the key NULL both give no rows. The
        // order is compared as well: a lookup has to return its rows as the scan does.
        EXPECT_EQ(found.rows, scanned.rows) << table << "." << column << " = " << key;
      }
    }
  }
}

TEST(ReportTables, EachCaptureIsASchemaOfItsOwn) {
  auto& small = small_demo();
  const auto other = demo_capture(8, 2, {}, "other");
  // The order matters: a table named without a schema is looked up in the first run that has it.
  const NamedRun runs[] = {{"small", small.run.get()}, {"other", other->run.get()}};
  auto db = Database::open(runs);
  ASSERT_TRUE(db) << db.error().message();
  const auto counts = query(*db,
                            "SELECT (SELECT count(*) FROM small.tiles), (SELECT count(*) FROM other.tiles), "
                            "(SELECT count(*) FROM tiles)");
  ASSERT_EQ(counts.error, "");
  // 16 and 8 are the tile counts of the two captures. The third count names no schema and gives
  // 16, so it was read from small.
  EXPECT_EQ(counts.rows, (std::vector<std::vector<std::string>>{{"16", "8", "16"}}));
  const auto names = db->table_names();
  // The first capture's tables are listed by their bare names, the second's with their schema in
  // front.
  EXPECT_THAT(names, ::testing::Contains("steps"));
  EXPECT_THAT(names, ::testing::Contains("other.memory_regions"));
  // Each of the two schemas has steps and metadata beside the report tables.
  EXPECT_EQ(names.size(), 2 * (2 + detail::report_table_names().size()));
  const auto schema = db->schema("other.syncs");
  ASSERT_TRUE(schema) << schema.error().message();
  EXPECT_THAT(*schema, ::testing::HasSubstr("CREATE TABLE \"other\".\"syncs\" (\n  \"phase\" INTEGER NOT NULL,"));
  // The comma right after INTEGER shows that this column may be NULL, in contrast to phase above
  // with its NOT NULL.
  EXPECT_THAT(*schema, ::testing::HasSubstr("\"gating_tile\" INTEGER,\n"));

  // Names that cannot be schemas.
  for (const auto& bad : std::vector<std::vector<NamedRun>>{{{"main", small.run.get()}},
                                                            {{"a", small.run.get()}, {"A", other->run.get()}},
                                                            {{"", small.run.get()}},
                                                            {}}) {
    // main is the name of SQLite's own first schema, a and A are one name because schema names
    // ignore case, an empty name is refused, and so is a list without any run.
    EXPECT_FALSE(Database::open(bad));
  }
}

}  // namespace
}  // namespace tarn_sql::testing
