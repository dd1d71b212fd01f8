// The export: one connection to a new file under a temporary name, every
// table filled inside one transaction (no journal: a failed export is
// removed whole), the large ones by one INSERT ... SELECT from a virtual
// table each, the small ones through prepared statements, the indexes
// made once the rows are in (built sorted, so their pages are full), then
// renamed into place.
//
// The steps are stored as the card holds them. A step is its form (kind,
// phase, epoch, operation and kernel through the form's key, and the
// form's patch of the key's values) and its own patch; the metadata of a
// step is its key's shape (names, value forms, where each value's words
// lie), read from the key's prototype words, patched by the form's patch
// and then the step's. Forms, keys, shapes and patches are few (the demo's
// full card: 192k forms, 1169 keys, 6 shapes, 5421 patches for 1.47 M
// steps and 13.5 M metadata entries), so a step costs a row of six
// integers and the metadata nearly nothing.
#include "tarn/sql/export.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "card_columns.hpp"
#include "report_catalog.hpp"
#include "sql_value.hpp"
#include "sqlite_handles.hpp"
#include "step_rows_table.hpp"
#include "tarn/io/output_file.hpp"
#include "tarn/report/timeline.hpp"
#include "vtables.hpp"

namespace tarn_sql {
namespace {

using detail::identifier;
using tarn_runtime::CardProfile;

constexpr const char* kStorageTables = R"sql(CREATE TABLE step_kinds (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL
);
CREATE TABLE step_texts (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL
);
CREATE TABLE step_keys (
  key INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  phase INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  operation INTEGER NOT NULL,
  kernel INTEGER NOT NULL,
  shape INTEGER NOT NULL
);
CREATE TABLE step_forms (
  form INTEGER PRIMARY KEY,
  key INTEGER NOT NULL,
  patch INTEGER NOT NULL
);
CREATE TABLE step_rows (
  tile INTEGER NOT NULL,
  step INTEGER NOT NULL,
  "index" INTEGER NOT NULL,
  form INTEGER NOT NULL,
  patch INTEGER NOT NULL,
  start INTEGER NOT NULL,
  cycles INTEGER NOT NULL,
  PRIMARY KEY (tile, step)
) WITHOUT ROWID;
CREATE TABLE step_shapes (
  shape INTEGER NOT NULL,
  entry INTEGER NOT NULL,
  name INTEGER NOT NULL,
  form INTEGER NOT NULL,
  word INTEGER NOT NULL,
  PRIMARY KEY (shape, entry)
) WITHOUT ROWID;
CREATE TABLE step_prototypes (
  key INTEGER NOT NULL,
  word INTEGER NOT NULL,
  value INTEGER NOT NULL,
  PRIMARY KEY (key, word)
) WITHOUT ROWID;
CREATE TABLE step_patches (
  patch INTEGER NOT NULL,
  word INTEGER NOT NULL,
  value INTEGER NOT NULL,
  PRIMARY KEY (patch, word)
) WITHOUT ROWID;
)sql";

constexpr const char* kStorageIndexes = R"sql(CREATE INDEX step_texts_text ON step_texts (text);
CREATE INDEX step_rows_form ON step_rows (form);
CREATE INDEX step_forms_key ON step_forms (key);
CREATE INDEX step_keys_kernel ON step_keys (kernel);
CREATE INDEX step_keys_phase_epoch ON step_keys (phase, epoch);
)sql";

// The steps view's expression of each column of kSteps, in order.
std::string steps_view() {
  const auto expression = [](int column) -> std::string {
    switch (column) {
      case detail::kTile:
        return "s.tile";
      case detail::kIndex:
        return "s.\"index\"";
      case detail::kPhase:
        return "k.phase";
      case detail::kEpoch:
        return "k.epoch";
      case detail::kKind:
        return "kind.name";
      case detail::kOperation:
        return "operation.text";
      case detail::kKernel:
        return "kernel.text";
      case detail::kStart:
        return "s.start";
      case detail::kEnd:
        return "CASE WHEN s.start < 0 THEN -1 ELSE s.start + s.cycles END";
      default:
        return "s.cycles";
    }
  };
  std::string sql = "CREATE VIEW steps AS\nSELECT";
  for (std::size_t c = 0; c < detail::kSteps.columns.size(); ++c) {
    sql += c == 0 ? " " : ",\n       ";
    sql += expression(static_cast<int>(c)) + " AS " + identifier(detail::kSteps.columns[c].name);
  }
  sql +=
      "\nFROM step_rows s\n"
      "  JOIN step_forms f ON f.form = s.form\n"
      "  JOIN step_keys k ON k.key = f.key\n"
      "  JOIN step_kinds kind ON kind.id = k.kind\n"
      "  JOIN step_texts operation ON operation.id = k.operation\n"
      "  JOIN step_texts kernel ON kernel.id = k.kernel;\n";
  return sql;
}

// Word `j` of an entry's value: the step's patch, else the form's, else
// the key's prototype.
std::string word(int j) {
  const std::string at = j == 0 ? "e.word" : "e.word + " + std::to_string(j);
  return "coalesce((SELECT value FROM step_patches WHERE patch = s.patch AND word = " + at +
         "),\n                 (SELECT value FROM step_patches WHERE patch = f.patch AND word = " + at +
         "),\n                 (SELECT value FROM step_prototypes WHERE key = f.key AND word = " + at + "))";
}

// The metadata view: each value written from its words by its form, as
// the card writes it (CardValue).
std::string metadata_view() {
  using tarn_runtime::CardValueForm;
  const auto form = [](CardValueForm f) { return std::to_string(static_cast<int>(f)); };
  std::string value = "CASE e.form\n    WHEN " + form(CardValueForm::Text) +
                      " THEN (SELECT text FROM step_texts WHERE id = " + word(0) + ")\n    WHEN " +
                      form(CardValueForm::Decimal) + " THEN CAST(" + word(0) + " AS TEXT)\n    WHEN " +
                      form(CardValueForm::Hex) + " THEN printf('0x%x', " + word(0) + ")\n";
  for (const auto transfer : {CardValueForm::TransferTo, CardValueForm::TransferFrom}) {
    const std::string peer(transfer == CardValueForm::TransferTo ? tarn_runtime::card_value_text::kDestinationTile
                                                                 : tarn_runtime::card_value_text::kSourceTile);
    value += "    WHEN " + form(transfer) + " THEN printf('tensor=%d," + peer + "=%d,bytes=%d', " + word(0) + ", " +
             word(1) + ", " + word(2) + ")\n";
  }
  value += "  END";
  const auto& columns = detail::kMetadata.columns;
  return "CREATE VIEW metadata AS\nSELECT s.tile AS " + identifier(columns[detail::kMetadataTile].name) +
         ", s.\"index\" AS " + identifier(columns[detail::kMetadataIndex].name) + ", name.text AS " +
         identifier(columns[detail::kMetadataName].name) + ",\n  " + value + " AS " +
         identifier(columns[detail::kMetadataValue].name) +
         "\nFROM step_rows s\n"
         "  JOIN step_forms f ON f.form = s.form\n"
         "  JOIN step_keys k ON k.key = f.key\n"
         "  JOIN step_shapes e ON e.shape = k.shape\n"
         "  JOIN step_texts name ON name.id = e.name;\n";
}

// A file of the export while it is written, under a temporary name in
// the target's folder: removed unless committed, when it is renamed to the
// target (or, for a file of the export's own, let go of).
class ExportFile {
 public:
  explicit ExportFile(std::filesystem::path target)
      : target_(std::move(target)), temporary_(tarn_io::temporary_name(target_)) {}
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  ~ExportFile() {
    db_.reset();
    if (!committed_) {
      std::error_code ignored;
      std::filesystem::remove(temporary_, ignored);
    }
  }

  [[nodiscard]] sqlite3* handle() const noexcept { return db_.get(); }

  [[nodiscard]] tarn::Result<void> open() {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(
        temporary_.c_str(), &opened,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(opened);
    if (rc != SQLITE_OK) return failed();
    // No journal and no syncs: a failed export is removed whole.
    return run(
        "PRAGMA page_size = 4096; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
        "PRAGMA locking_mode = EXCLUSIVE; PRAGMA cache_size = -65536; PRAGMA threads = 2; BEGIN;");
  }

  [[nodiscard]] tarn::Result<void> run(const std::string& sql) {
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
    return {};
  }

  [[nodiscard]] tarn::Result<detail::Statement> prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
      return std::unexpected(failed().error());
    }
    return detail::Statement(statement);
  }

  // Steps the bound statement once and resets it.
  [[nodiscard]] tarn::Result<void> insert(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) return failed();
    return {};
  }

  // Commits and closes the file; its size.
  [[nodiscard]] tarn::Result<std::uint64_t> close() {
    if (auto done = run("COMMIT;"); !done) return std::unexpected(done.error());
    if (sqlite3_close(db_.release()) != SQLITE_OK) {
      return tarn::fail(tarn::ErrorKind::Io, "could not write " + target_.string() + ": the file did not close");
    }
    std::error_code error;
    const auto bytes = std::filesystem::file_size(temporary_, error);
    if (error) return tarn::fail(tarn::ErrorKind::Io, "could not write " + target_.string() + ": " + error.message());
    return bytes;
  }

  // Closes the file and renames it to the target; its size.
  [[nodiscard]] tarn::Result<std::uint64_t> commit() {
    const auto bytes = close();
    if (!bytes) return bytes;
    std::error_code error;
    std::filesystem::rename(temporary_, target_, error);
    if (error) return tarn::fail(tarn::ErrorKind::Io, "could not write " + target_.string() + ": " + error.message());
    committed_ = true;
    return bytes;
  }

  [[nodiscard]] tarn::Result<void> failed() const {
    return tarn::fail(tarn::ErrorKind::Io, "could not write " + target_.string() + ": " +
                                               (db_ ? detail::last_error(db_.get()) : std::string("out of memory")));
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  detail::Connection db_;
  bool committed_{false};
};

#define TARN_TRY(expression)                          \
  if (auto tried = (expression); !tried) {            \
    return std::unexpected(std::move(tried).error()); \
  }

// Binds integers to parameters 1, 2, ... and inserts the row.
template <class... Integers>
tarn::Result<void> insert_row(ExportFile& file, sqlite3_stmt* statement, Integers... values) {
  int parameter = 0;
  (sqlite3_bind_int64(statement, ++parameter, static_cast<sqlite3_int64>(values)), ...);
  return file.insert(statement);
}

// Ids of the card's keys, shapes and patches, by the address the card
// holds each at (ids in first-met order; patch 0 is the empty patch).
struct Ids {
  std::unordered_map<const void*, std::uint32_t> of;
  std::uint32_t next{0};
  // The id of `at`, and whether it is new.
  std::pair<std::uint32_t, bool> id(const void* at) {
    const auto [found, added] = of.try_emplace(at, next);
    if (added) ++next;
    return {found->second, added};
  }
};

// Words a shape's values take: past the last entry's last word.
std::uint32_t shape_words(const tarn_runtime::card_detail::ListParts& parts) {
  std::uint32_t words = 0;
  for (std::uint32_t e = 0; e < parts.size; ++e) {
    words = std::max(words, parts.entries[e].word + tarn_runtime::card_value_words(parts.entries[e].form));
  }
  return words;
}

class StepsExport {
 public:
  StepsExport(ExportFile& file, const CardProfile& card, const tarn_runtime::CardSamples& samples)
      : file_(file), card_(card), samples_(samples) {}

  tarn::Result<void> write() {
    TARN_TRY(prepare());
    for (std::size_t kind = 0; kind < 4; ++kind) {
      const auto name = tarn_package::to_string(static_cast<tarn_package::ProfileStepKind>(kind));
      sqlite3_bind_int64(kind_.get(), 1, static_cast<sqlite3_int64>(kind));
      sqlite3_bind_text64(kind_.get(), 2, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
      TARN_TRY(file_.insert(kind_.get()));
    }
    for (std::size_t t = 0; t < card_.text_count(); ++t) {
      const std::string_view text = card_.text(static_cast<std::uint32_t>(t));
      sqlite3_bind_int64(text_.get(), 1, static_cast<sqlite3_int64>(t));
      sqlite3_bind_text64(text_.get(), 2, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      TARN_TRY(file_.insert(text_.get()));
    }
    // The forms and patches, each written where a step first meets it.
    patches_.id(nullptr);  // the empty patch is 0
    constexpr auto kUnnumbered = std::numeric_limits<std::uint32_t>::max();
    patch_ids_.assign(card_.patch_count(), kUnnumbered);
    std::vector<bool> form_written(card_.form_count(), false);
    const auto forms = card_.step_forms();
    const auto step_patches = card_.step_patches();
    for (std::size_t t = 0; t < card_.tile_count(); ++t) {
      for (std::size_t k = 0; k < card_.tile_step_count(t); ++k) {
        const std::size_t n = card_.first_step(t) + k;
        const std::uint32_t form = forms[n];
        std::uint32_t& patch = patch_ids_[step_patches[n]];
        if (form_written[form] && patch != kUnnumbered) continue;
        const auto step = card_.step(t, k);
        const auto& parts = step.metadata.parts();
        if (!form_written[form]) {
          form_written[form] = true;
          TARN_TRY(write_form(form, parts));
        }
        if (patch == kUnnumbered) {
          const auto written = write_patch(parts.step);
          if (!written) return std::unexpected(written.error());
          patch = *written;
        }
      }
    }
    // The steps in one statement, from the card through step_rows_table.
    source_ = {.card = &card_, .samples = &samples_, .patch_ids = patch_ids_};
    if (sqlite3_create_module_v2(file_.handle(), "tarn_step_rows", &detail::step_rows_module(), &source_, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(file_.failed().error());
    }
    TARN_TRY(
        file_.run("CREATE VIRTUAL TABLE temp.step_source USING tarn_step_rows;"
                  "INSERT INTO main.step_rows SELECT * FROM temp.step_source;"
                  "DROP TABLE temp.step_source;"));
    return {};
  }

 private:
  tarn::Result<void> prepare() {
    const auto statement = [&](detail::Statement& into, const std::string& sql) -> tarn::Result<void> {
      auto prepared = file_.prepare(sql);
      if (!prepared) return std::unexpected(prepared.error());
      into = std::move(*prepared);
      return {};
    };
    TARN_TRY(statement(kind_, "INSERT INTO step_kinds VALUES (?, ?)"));
    TARN_TRY(statement(text_, "INSERT INTO step_texts VALUES (?, ?)"));
    TARN_TRY(statement(key_, "INSERT INTO step_keys VALUES (?, ?, ?, ?, ?, ?, ?)"));
    TARN_TRY(statement(form_, "INSERT INTO step_forms VALUES (?, ?, ?)"));
    TARN_TRY(statement(shape_, "INSERT INTO step_shapes VALUES (?, ?, ?, ?, ?)"));
    TARN_TRY(statement(prototype_, "INSERT INTO step_prototypes VALUES (?, ?, ?)"));
    TARN_TRY(statement(patch_, "INSERT INTO step_patches VALUES (?, ?, ?)"));
    return {};
  }

  // Form `form`, read from one of its steps: its key (with the key's
  // shape and prototype, where new) and its patch.
  tarn::Result<void> write_form(std::uint32_t form, const tarn_runtime::card_detail::ListParts& parts) {
    const auto& key = card_.form_key(form);
    const auto [key_id, new_key] = keys_.id(&key);
    if (new_key) {
      const auto [shape_id, new_shape] = shapes_.id(parts.entries);
      if (new_shape) {
        for (std::uint32_t e = 0; e < parts.size; ++e) {
          const auto& entry = parts.entries[e];
          TARN_TRY(insert_row(file_, shape_.get(), shape_id, e, entry.name, static_cast<int>(entry.form), entry.word));
        }
      }
      TARN_TRY(insert_row(file_, key_.get(), key_id, static_cast<int>(key.kind), key.phase, key.epoch, key.operation,
                          key.kernel, shape_id));
      for (std::uint32_t w = 0, words = shape_words(parts); w < words; ++w) {
        TARN_TRY(insert_row(file_, prototype_.get(), key_id, w, key.prototype[w]));
      }
    }
    const auto patch = write_patch(parts.form);
    if (!patch) return std::unexpected(patch.error());
    return insert_row(file_, form_.get(), form, key_id, *patch);
  }

  // A patch's id, its words written where it is new.
  tarn::Result<std::uint32_t> write_patch(const tarn_runtime::card_detail::Patch& patch) {
    if (patch.size == 0) return 0;
    const auto [id, added] = patches_.id(patch.pairs);
    if (added) {
      for (std::uint32_t i = 0; i < patch.size; ++i) {
        TARN_TRY(insert_row(file_, patch_.get(), id, patch.position(i), patch.word(i)));
      }
    }
    return id;
  }

  ExportFile& file_;
  const CardProfile& card_;
  const tarn_runtime::CardSamples& samples_;
  detail::Statement kind_, text_, key_, form_, shape_, prototype_, patch_;
  Ids keys_, shapes_, patches_;
  std::vector<std::uint32_t> patch_ids_;  // by the card's patch number
  detail::StepRowsSource source_;
};

// A report table's declaration for one record: CREATE TABLE {name} (...)
// with its columns (a family's members among them) and their names.
template <class Record>
std::pair<std::string, std::vector<std::string>> report_table_sql(const tarn_report::table::Table<Record>& table,
                                                                  std::string_view name, const Record& record) {
  std::string create = "CREATE TABLE " + identifier(name) + " (";
  std::vector<std::string> names;
  for (const auto& field : tarn_report::table::fields(table, record)) {
    std::string column;
    field.append_name(column, record);
    create += (names.empty() ? "" : ", ") + identifier(column) + " " +
              std::string(detail::sql_type(field.column->type)) + (field.column->nullable ? "" : " NOT NULL");
    names.push_back(std::move(column));
  }
  return {create + ");", std::move(names)};
}

// The export's connection reads the report tables through the virtual
// tables `tarn sql` queries (report_vtables.cpp), made in its temp schema:
// its one run, and declarations without a guard (the connection is the
// export's own).
class ExportRuns final : public detail::RunDirectory {
 public:
  explicit ExportRuns(CaptureRun& run) : run_(run) {}
  CaptureRun* run(std::string_view) override { return &run_; }
  int declare(sqlite3* db, const std::string& declaration, char** error) override {
    const int rc = sqlite3_declare_vtab(db, declaration.c_str());
    if (rc != SQLITE_OK) *error = detail::sqlite_text(detail::last_error(db));
    return rc;
  }

 private:
  CaptureRun& run_;
};

// The indexes of a table with a tile, a kernel, or a phase and an epoch.
std::string indexes(std::string_view name, const std::vector<std::string>& names) {
  const auto has = [&](std::string_view column) { return std::ranges::find(names, column) != names.end(); };
  std::string sql;
  for (const auto& indexed : std::vector<std::vector<std::string_view>>{{"tile"}, {"kernel"}, {"phase", "epoch"}}) {
    if (!std::ranges::all_of(indexed, has)) continue;
    std::string index_name(name);
    std::string columns;
    for (const std::string_view column : indexed) {
      index_name += "_" + std::string(column);
      columns += (columns.empty() ? "" : ", ") + identifier(column);
    }
    sql += "CREATE INDEX " + identifier(index_name) + " ON " + identifier(name) + " (" + columns + ");";
  }
  return sql;
}

// Every report table, copied from its virtual table into a table of its
// declared columns in one statement (no row passes through a bound
// parameter: a third of the time), then indexed. `runs` must outlive the
// file's connection.
tarn::Result<std::uint64_t> write_report_tables(ExportFile& file, ExportRuns& runs, CaptureRun& run) {
  // A module that creates what `tarn sql`'s only connects.
  static const sqlite3_module kCreating = [] {
    sqlite3_module module = detail::report_module();
    module.xCreate = module.xConnect;
    return module;
  }();
  if (sqlite3_create_module_v2(file.handle(), detail::kReportModule, &kCreating, &runs, nullptr) != SQLITE_OK) {
    return std::unexpected(file.failed().error());
  }
  std::uint64_t rows = 0;
  std::optional<tarn::Error> failed;
  detail::for_each_served_table(
      [&]<class Record>(const tarn_report::table::Table<Record>& table, std::string_view name) {
        if (failed) return;
        const Record& record = **detail::record_of<Record>(run);
        const auto [create, names] = report_table_sql(table, name, record);
        const std::string source = "temp." + identifier(std::string(name) + "_source");
        const std::string sql = create + "CREATE VIRTUAL TABLE " + source + " USING " + detail::kReportModule + "(" +
                                std::string(name) + ");INSERT INTO main." + identifier(name) + " SELECT * FROM " +
                                source + ";DROP TABLE " + source + ";" + indexes(name, names);
        if (auto copied = file.run(sql); !copied) {
          failed = copied.error();
        } else {
          rows += table.rows(record);
        }
      });
  if (failed) return std::unexpected(*failed);
  return rows;
}

}  // namespace

std::string export_storage_sql() {
  return kStorageTables + std::string(kStorageIndexes) + steps_view() + metadata_view();
}

tarn::Result<ExportSummary> export_capture(CaptureRun& run, const std::filesystem::path& target) {
  ExportSummary summary;
  // The analyses are made on a second thread while the steps are written:
  // it alone touches the run's analyses until it is done, and the steps
  // read only the card and the samples, which nothing changes.
  const auto analyse = [&run]() -> std::optional<tarn::Error> {
    std::optional<tarn::Error> failed;
    detail::for_each_served_table([&]<class Record>(const tarn_report::table::Table<Record>&, std::string_view) {
      if (const auto record = detail::record_of<Record>(run); !record && !failed) failed = record.error();
    });
    return failed;
  };
  std::future<std::optional<tarn::Error>> analyses;
  try {
    analyses = std::async(std::launch::async, analyse);
  } catch (const std::system_error&) {
    // No thread to be had: one after the other.
    analyses = std::async(std::launch::deferred, analyse);
  }

  ExportRuns runs(run);
  ExportFile file(target);
  TARN_TRY(file.open());
  TARN_TRY(file.run(kStorageTables));
  {
    // Its statements are finalized before the file closes.
    StepsExport steps(file, run.card(), run.samples());
    TARN_TRY(steps.write());
  }
  summary.steps = run.card().step_count();
  if (const auto failed = analyses.get()) return std::unexpected(*failed);
  const auto report_rows = write_report_tables(file, runs, run);
  if (!report_rows) return std::unexpected(report_rows.error());
  summary.report_rows = *report_rows;
  TARN_TRY(file.run(kStorageIndexes));
  TARN_TRY(file.run(steps_view()));
  TARN_TRY(file.run(metadata_view()));
  const auto bytes = file.commit();
  if (!bytes) return std::unexpected(bytes.error());
  summary.bytes = *bytes;
  return summary;
}

}  // namespace tarn_sql
