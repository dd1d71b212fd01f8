// The report tables: one virtual table module over every served
// declaration (report_catalog.hpp), reading each cell from the analysis's
// record through the declaration's own accessor. Connecting a table makes
// its analysis (once per run). Equality on any column seeks through an
// index of the rows sorted by that column, made on its first use (the
// tables are small: a row per tile, synchronisation or group of steps),
// so that joining a report table to the steps costs a lookup per step.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card_columns.hpp"
#include "report_catalog.hpp"
#include "sql_value.hpp"
#include "sqlite_handles.hpp"
#include "vtables.hpp"

namespace tarn_sql::detail {

// Builds the statement that tells SQLite a table's columns. SQLite takes the table's name from
// elsewhere and ignores the one given here, so `x` serves every table. The columns' order is their
// numbering: best_index() and column() later receive these same indexes.
std::string declaration(const std::vector<DeclaredColumn>& columns) {
  std::string out = "CREATE TABLE x(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += identifier(columns[i].name);
    out += ' ';
    out += columns[i].type;
    if (!columns[i].nullable) out += " NOT NULL";
  }
  out += ')';
  return out;
}

// SQLite calls xCreate for a CREATE VIRTUAL TABLE and xConnect for a table its schema already
// holds, so failing here stops the first and leaves connect() reachable.
int refuse_create(sqlite3*, void*, int, const char* const*, sqlite3_vtab**, char** error) {
  *error = sqlite_text("a capture's tables are made by tarn alone");
  return SQLITE_ERROR;
}

namespace {

// One declared table over one record, with its fields laid out.
class Source {
 public:
  // ReportTable deletes its source through this base, so the destructor has to be virtual.
  virtual ~Source() = default;
  [[nodiscard]] virtual std::size_t rows() const = 0;
  [[nodiscard]] virtual const std::vector<DeclaredColumn>& columns() const = 0;
  [[nodiscard]] virtual SqlScalar cell(std::size_t row, std::size_t column) const = 0;
};

// Holds the table and the record by reference, so both must outlive the source. The fields are
// laid out once, against this record, and there can be more of them than declared columns, since a
// family gives one per member.
template <class Record>
class DeclaredSource final : public Source {
 public:
  DeclaredSource(const tarn_report::table::Table<Record>& table, const Record& record)
      : table_(table),
        record_(record),
        fields_(tarn_report::table::fields(table, record)),
        base_(table.time_base != nullptr ? table.time_base(record) : nullptr),
        rows_(table.rows(record)) {
    // One column is pushed per field, in order, so an index that SQLite passes is good for both
    // `columns_` and `fields_`.
    for (const auto& field : fields_) {
      DeclaredColumn column{.name = {}, .type = sql_type(field.column->type), .nullable = field.column->nullable};
      field.append_name(column.name, record);
      columns_.push_back(std::move(column));
    }
  }
  [[nodiscard]] std::size_t rows() const override { return rows_; }
  [[nodiscard]] const std::vector<DeclaredColumn>& columns() const override { return columns_; }
  [[nodiscard]] SqlScalar cell(std::size_t row, std::size_t column) const override {
    const auto& field = fields_[column];
    return sql_scalar(field.read(record_, row), field.column->type, field.column->csv, base_);
  }

 private:
  const tarn_report::table::Table<Record>& table_;
  const Record& record_;
  std::vector<tarn_report::table::Field<Record>> fields_;
  const tarn_report::TimeBase* base_;
  std::size_t rows_;
  std::vector<DeclaredColumn> columns_;
};

// The source of the served table `name` over the run, made with its record.
tarn::Result<std::unique_ptr<Source>> source_of(CaptureRun& run, std::string_view name) {
  // Empty until the name is matched; then it holds either the source or the error met in making
  // its record.
  std::optional<tarn::Result<std::unique_ptr<Source>>> found;
  for_each_served_table([&]<class Record>(const tarn_report::table::Table<Record>& table, std::string_view sql) {
    // The walk cannot be stopped early, so later tables return here. The test also comes before
    // record_of(), so that connecting one table does not run the analyses of the others.
    if (found || sql != name) return;
    const auto record = record_of<Record>(run);
    if (!record) {
      found = std::unexpected(record.error());
    } else {
      // The source refers to the run's record without copying it, so the run has to outlive the
      // connected table.
      found = std::unique_ptr<Source>(std::make_unique<DeclaredSource<Record>>(table, **record));
    }
  });
  if (!found) return tarn::fail(tarn::ErrorKind::InvalidInput, "no report table " + std::string(name));
  return std::move(*found);
}

// `base` must stay the first member: SQLite hands back a pointer to it, which table_of() casts to
// the whole struct.
struct ReportTable {
  sqlite3_vtab base{};
  std::unique_ptr<Source> source;
  // Per column, its rows with a value, sorted by it; made on first use.
  std::vector<std::optional<std::vector<std::uint32_t>>> sorted;

  // Sorts row numbers and leaves the cells where they are: a column holding 5, null, 2, 5 gives
  // rows 2, 0, 3. Nulls are left out because no equality matches them, and the stable sort keeps
  // equal cells in row order.
  const std::vector<std::uint32_t>& sorted_by(std::size_t column) {
    auto& rows = sorted[column];
    if (!rows) {
      rows.emplace();
      for (std::size_t r = 0; r < source->rows(); ++r) {
        if (source->cell(r, column).kind != SqlScalar::Kind::Null) rows->push_back(static_cast<std::uint32_t>(r));
      }
      std::ranges::stable_sort(*rows, [&](std::uint32_t a, std::uint32_t b) {
        return compare(source->cell(a, column), source->cell(b, column)) < 0;
      });
    }
    return *rows;
  }
};

// `rows` points into the table's `sorted` and is not owned; `count` bounds `position` for a scan
// and a lookup alike. `base` comes first for cursor_of()'s cast.
struct ReportCursor {
  sqlite3_vtab_cursor base{};
  const std::uint32_t* rows{};  // the rows of a lookup, or null for every row
  std::size_t count{};
  std::size_t position{};
};

ReportTable& table_of(sqlite3_vtab* vtab) { return *reinterpret_cast<ReportTable*>(vtab); }
ReportCursor& cursor_of(sqlite3_vtab_cursor* cursor) { return *reinterpret_cast<ReportCursor*>(cursor); }

// `aux` is the pointer registered with the module. SQLite passes the module's name, the schema's
// and the table's first, so argv[1] is always there, while argv[3], the declared table's name,
// exists only if the declaration gave an argument.
int connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** error) {
  auto* directory = static_cast<RunDirectory*>(aux);
  CaptureRun* run = directory->run(argv[1]);
  if (run == nullptr || argc < 4) {
    *error = sqlite_text(std::string("no capture for schema ") + argv[1]);
    return SQLITE_ERROR;
  }
  // No exception may pass into SQLite's C code. std::bad_alloc is caught first since it is also a
  // std::exception, and has a result code of its own.
  try {
    auto source = source_of(*run, argv[3]);
    if (!source) {
      *error = sqlite_text(one_line(source.error().message()));
      return SQLITE_ERROR;
    }
    if (const int rc = directory->declare(db, declaration((*source)->columns()), error); rc != SQLITE_OK) return rc;
    // Lets views and triggers read the table while the schema is untrusted. SQLite accepts this
    // call only during xCreate or xConnect.
    sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
    auto table = std::make_unique<ReportTable>();
    // One empty slot per column, never resized again, so references that sorted_by() returns stay
    // good for the table's life.
    table->sorted.resize((*source)->columns().size());
    table->source = std::move(*source);
    *out = &table.release()->base;
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (const std::exception& e) {
    *error = sqlite_text(std::string("internal error: ") + e.what());
    return SQLITE_ERROR;
  }
}

// Also serves as xDestroy. It frees the source and the sorted indexes; the record stays with the
// run.
int disconnect(sqlite3_vtab* vtab) {
  delete &table_of(vtab);
  return SQLITE_OK;
}

// Takes the first usable equality on a column and passes it to filter() through `idxNum`: 0 is a
// full scan, n is a lookup on column n - 1. With 1024 rows a lookup costs 2 + 10 = 12 against 1024
// for the scan.
int best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  const ReportTable& table = table_of(vtab);
  const auto& columns = table.source->columns();
  // At least 1, so that the logarithm below is defined for an empty table.
  const double rows = static_cast<double>(std::max<std::size_t>(table.source->rows(), 1));
  int lookup = -1;
  for (int i = 0; i < info->nConstraint && lookup < 0; ++i) {
    const auto& constraint = info->aConstraint[i];
    // A negative column is the rowid, which has no index here.
    if (constraint.usable == 0 || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ || constraint.iColumn < 0) continue;
    const auto& column = columns[static_cast<std::size_t>(constraint.iColumn)];
    // Texts are compared by their bytes: only where SQLite compares them so too.
    if (column.type == "TEXT" && sqlite3_stricmp(sqlite3_vtab_collation(info, i), "BINARY") != 0) continue;
    lookup = i;
  }
  if (lookup >= 0) {
    // Asks for the compared value as filter()'s argv[0]. `omit` stays unset, so SQLite still
    // checks each row, which is what allows filter() to fall back to a full scan.
    info->aConstraintUsage[lookup].argvIndex = 1;
    info->idxNum = info->aConstraint[lookup].iColumn + 1;
    info->estimatedCost = 2.0 + std::log2(rows);
    info->estimatedRows = 2;
  } else {
    info->idxNum = 0;
    info->estimatedCost = rows;
    info->estimatedRows = static_cast<sqlite3_int64>(rows);
  }
  return SQLITE_OK;
}

int open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = new ReportCursor{};
  *out = &cursor->base;
  return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* cursor) {
  delete &cursor_of(cursor);
  return SQLITE_OK;
}

// The value a lookup seeks in a column of `type`, as SQLite would compare
// it there; none where the lookup cannot narrow the rows (SQLite then
// checks every row itself), and a Null scalar where no row can match.
std::optional<SqlScalar> key_of(sqlite3_value* value, std::string_view type) {
  SqlScalar key;
  if (type == "TEXT") {
    if (sqlite3_value_type(value) == SQLITE_NULL) return key;
    // A number or blob against a text column is left to SQLite's own comparison.
    if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
    key.kind = SqlScalar::Kind::Text;
    // The view borrows SQLite's buffer, which is enough because filter() drops the key before it
    // returns.
    key.text = std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(value)),
                                static_cast<std::size_t>(sqlite3_value_bytes(value)));
    return key;
  }
  // sqlite3_value_numeric_type() may convert its argument in place, so it works on a copy: the
  // text '12' becomes the integer 12, while 'abc' stays text and gives no key.
  sqlite3_value* number = sqlite3_value_dup(value);
  if (number == nullptr) return std::nullopt;
  const int kind = sqlite3_value_numeric_type(number);
  key.integer = sqlite3_value_int64(number);
  key.real = sqlite3_value_double(number);
  sqlite3_value_free(number);
  if (kind == SQLITE_NULL) return key;
  if (kind == SQLITE_INTEGER) {
    key.kind = SqlScalar::Kind::Integer;
  } else if (kind == SQLITE_FLOAT) {
    key.kind = SqlScalar::Kind::Real;
  } else {
    return std::nullopt;
  }
  return key;
}

int filter(sqlite3_vtab_cursor* cursor, int plan, const char*, int, sqlite3_value** argv) {
  ReportCursor& c = cursor_of(cursor);
  ReportTable& table = table_of(cursor->pVtab);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    // Starts as a scan of every row; a usable key narrows it below. SQLite may call this again on
    // the same cursor, so all three fields are reset.
    c.rows = nullptr;
    c.count = table.source->rows();
    c.position = 0;
    if (plan > 0) {
      const auto column = static_cast<std::size_t>(plan - 1);
      const auto key = key_of(argv[0], table.source->columns()[column].type);
      if (key && key->kind == SqlScalar::Kind::Null) {
        c.count = 0;
      } else if (key) {
        const auto& rows = table.sorted_by(column);
        // Each row is projected to the sign of its comparison with the key, which rises along the
        // sorted rows. Cells 2, 5, 5, 9 sought for 5 give negative, 0, 0, positive, so the range
        // of zeros starts at 1 and holds 2 rows.
        const auto [first, last] = std::ranges::equal_range(
            rows, 0, {}, [&](std::uint32_t r) { return compare(table.source->cell(r, column), *key); });
        c.rows = rows.data() + (first - rows.begin());
        c.count = static_cast<std::size_t>(last - first);
      }
    }
    return SQLITE_OK;
  });
}

int next(sqlite3_vtab_cursor* cursor) {
  ++cursor_of(cursor).position;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cursor) {
  const ReportCursor& c = cursor_of(cursor);
  return c.position >= c.count ? 1 : 0;
}

// Turns the cursor's position into the record's row. It checks no bounds; SQLite asks for columns
// and rowids only while eof() is 0.
std::size_t row_of(const ReportCursor& c) { return c.rows != nullptr ? c.rows[c.position] : c.position; }

int column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int i) {
  const ReportCursor& c = cursor_of(cursor);
  ReportTable& table = table_of(cursor->pVtab);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    set_result(context, table.source->cell(row_of(c), static_cast<std::size_t>(i)));
    return SQLITE_OK;
  });
}

// The record's row number, so a row has the same rowid in a scan and in a lookup.
int rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(row_of(cursor_of(cursor)));
  return SQLITE_OK;
}

// Without xUpdate the tables are read-only. Because xCreate differs from xConnect, the module's
// name cannot itself be queried as a table.
constexpr sqlite3_module kModule = {
    .iVersion = 0,
    .xCreate = refuse_create,
    .xConnect = connect,
    .xBestIndex = best_index,
    .xDisconnect = disconnect,
    .xDestroy = disconnect,
    .xOpen = open,
    .xClose = close,
    .xFilter = filter,
    .xNext = next,
    .xEof = eof,
    .xColumn = column,
    .xRowid = rowid,
};

}  // namespace

// SQLite keeps the module's address, so it must have static storage.
const sqlite3_module& report_module() noexcept { return kModule; }

// Built on the first call from the same walk that source_of() searches, so each name listed here
// can be connected.
const std::vector<std::string_view>& report_table_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for_each_served_table([&](const auto&, std::string_view name) { out.push_back(name); });
    return out;
  }();
  return names;
}

}  // namespace tarn_sql::detail
