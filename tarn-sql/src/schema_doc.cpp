/*
 * Writes the Markdown reference of the SQL tables from their declarations. schema_markdown() goes
 * through the steps and metadata first, then the report tables, giving each a heading() and a
 * row() per column, and ends with the export's storage. The report tables come from the same walk
 * that names them for SQLite, so a newly served table is documented without a change here. The
 * text lies between kSchemaBegin and kSchemaEnd.
 */
#include "tarn/sql/schema_doc.hpp"

#include "card_columns.hpp"
#include "report_catalog.hpp"
#include "tarn/sql/export.hpp"

namespace tarn_sql {
namespace {

using tarn_report::table::Unit;

// A column without a unit gets an empty cell.
std::string_view unit_text(Unit unit) {
  switch (unit) {
    case Unit::Count:
      return "count";
    case Unit::Cycles:
      return "cycles";
    case Unit::Microseconds:
      return "µs";
    case Unit::Share:
      return "share, 0 to 1";
    case Unit::Bytes:
      return "bytes";
    case Unit::Tile:
      return "tile";
    case Unit::Address:
      return "address";
    case Unit::None:
      break;
  }
  return "";
}

// A table's cell: '|' would end it.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Adds the full stop after `doc`, so a declaration's text should not end with one. The table's
// head comes last, and the rows must follow it directly.
void heading(std::string& out, std::string_view name, std::string_view doc) {
  out += "### `";
  out += name;
  out += "`\n\n";
  out += doc;
  out += ".\n\n| column | type | unit | description |\n|---|---|---|---|\n";
}

// Fills the four columns that heading() declares, in the same order.
void row(std::string& out, std::string_view name, tarn_report::table::Type type, bool nullable, Unit unit,
         std::string_view doc) {
  out += "| `" + cell(name) + "` | " + std::string(detail::sql_type(type)) + (nullable ? "" : " NOT NULL") + " | " +
         std::string(unit_text(unit)) + " | " + cell(doc) + " |\n";
}

}  // namespace

std::string schema_markdown() {
  std::string out(kSchemaBegin);
  out += "\n\n";
  for (const auto* table : {&detail::kSteps, &detail::kMetadata}) {
    heading(out, table->name, table->doc);
    for (const auto& column : table->columns) {
      // The unit is chosen by the column's name, so renaming one of these columns also means
      // changing this test.
      const Unit unit = column.name == "tile"                                                       ? Unit::Tile
                        : column.name == "start" || column.name == "end" || column.name == "cycles" ? Unit::Cycles
                                                                                                    : Unit::None;
      // These columns are all shown as NOT NULL.
      row(out, column.name, column.type, false, unit, column.doc);
    }
    out += '\n';
  }
  detail::for_each_served_table(
      [&]<class Record>(const tarn_report::table::Table<Record>& table, std::string_view name) {
        heading(out, name, table.doc);
        for (const auto& column : table.columns) {
          // A family is a column per member, named after it.
          const std::string shown =
              column.read != nullptr ? std::string(column.name) : std::string(column.name) + "{category}";
          // The reference is written without a capture, so a family's members are not known and it
          // takes a single row, its name ending in {category}.
          row(out, shown, column.type, column.nullable, column.unit, column.doc);
        }
        out += '\n';
      });
  out += "### The export's storage\n\n";
  out += "`tarn export` writes the report tables above as tables, and the steps and their metadata as the\n";
  out += "card holds them, with the views `steps` and `metadata` over them:\n\n```sql\n";
  // The closing fence is added with no line break before it, so this SQL has to end with one.
  out += export_storage_sql();
  out += "```\n\n";
  out += kSchemaEnd;
  out += '\n';
  return out;
}

}  // namespace tarn_sql
