/*
 * Opens one in-memory SQLite connection, attaches a schema per capture and runs queries against it
 * under a guard. SQLite calls back into State to find the run behind a schema name and to declare
 * a virtual table's columns. The guard stays closed for a caller's SQL and is opened for the
 * program's own work: attaching, declaring and listing tables. execute prepares and steps one
 * statement after another, handing rows to the sink as views into SQLite's memory. The connection
 * is opened without a mutex, so one thread at a time may use a Database.
 */
#include "tarn/sql/database.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "query_guard.hpp"
#include "schema_image.hpp"
#include "sqlite_handles.hpp"
#include "vtables.hpp"

namespace tarn_sql {

using detail::identifier;
using detail::last_error;
using detail::literal;
using detail::one_line;

struct Database::State final : detail::RunDirectory {
  detail::Connection db;
  std::vector<NamedRun> runs;
  detail::QueryGuard guard;

  CaptureRun* run(std::string_view schema) override {
    for (const NamedRun& named : runs) {
      // The sizes must be compared first: over three characters alone, "bas" would match a run
      // named "base". The length-bound compare is needed because a string_view need not end in a
      // NUL.
      if (named.name.size() == schema.size() &&
          sqlite3_strnicmp(named.name.data(), schema.data(), static_cast<int>(schema.size())) == 0) {
        return named.run;
      }
    }
    return nullptr;
  }

  int declare(sqlite3* connection, const std::string& declaration, char** error) override {
    guard.set_open(true);
    const int rc = sqlite3_declare_vtab(connection, declaration.c_str());
    guard.set_open(false);
    // SQLite frees a virtual table's error message itself, so it must be a string of SQLite's own
    // allocator, not a pointer into a std::string.
    if (rc != SQLITE_OK) *error = detail::sqlite_text(last_error(connection));
    return rc;
  }

  // Runs tarn's own statement with the guard open; its rows go to `row`.
  template <class Row>
  tarn::Result<void> internal(const std::string& sql, const Row& row) {
    // A failed prepare skips the loop and falls through to the error below, so the guard is closed
    // on that path too. `row` must copy any text it wants to keep, since the next step invalidates
    // it.
    guard.set_open(true);
    sqlite3_stmt* prepared = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &prepared, nullptr);
    const detail::Statement statement(prepared);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) row(statement.get());
    }
    guard.set_open(false);
    if (rc != SQLITE_DONE && rc != SQLITE_OK) return tarn::fail(tarn::ErrorKind::InvalidInput, last_error(db.get()));
    return {};
  }
};

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

// The text is asked for before its size, because sqlite3_column_text may convert the value and
// sqlite3_column_bytes then counts the converted form. A NULL gives an empty view.
std::string_view text_of(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text == nullptr ? std::string_view()
                         : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

tarn::Error query_error(std::string message) { return tarn::Error(tarn::ErrorKind::InvalidInput, std::move(message)); }

}  // namespace

tarn::Result<Database> Database::open(std::span<const NamedRun> runs) {
  if (runs.empty() || runs.size() > kMaxCaptures) {
    return tarn::fail(tarn::ErrorKind::InvalidInput,
                      "give 1 ... " + std::to_string(kMaxCaptures) + " captures, not " + std::to_string(runs.size()));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string& name = runs[i].name;
    // Every SQLite connection already has schemas of these two names.
    if (name.empty() || same_name(name, "main") || same_name(name, "temp")) {
      return tarn::fail(tarn::ErrorKind::InvalidInput, "a capture's schema cannot be named \"" + name + "\"");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (same_name(runs[j].name, name)) {
        return tarn::fail(tarn::ErrorKind::InvalidInput,
                          "two captures would both be the schema \"" + name + "\" (name them with --as)");
      }
    }
  }
  // On the heap because the modules below keep this address: moving a Database moves only the
  // pointer, and the State stays where it is.
  auto state = std::make_unique<State>();
  state->runs.assign(runs.begin(), runs.end());
  sqlite3* opened = nullptr;
  const int rc =
      sqlite3_open_v2(":memory:", &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is looked at, since SQLite can hand back a connection that must be closed even
  // when opening failed.
  state->db.reset(opened);
  if (rc != SQLITE_OK) return tarn::fail(tarn::ErrorKind::Io, "could not open SQLite's in-memory database");
  sqlite3* db = state->db.get();
  for (const auto& [name, module] : {std::pair{detail::kStepsModule, &detail::steps_module()},
                                     std::pair{detail::kMetadataModule, &detail::metadata_module()},
                                     std::pair{detail::kReportModule, &detail::report_module()}}) {
    // The cast to the base comes before the pointer turns into a void*, which forgets its type; a
    // State* passed directly could be a different address from its RunDirectory part.
    if (sqlite3_create_module_v2(db, name, module, static_cast<detail::RunDirectory*>(state.get()), nullptr) !=
        SQLITE_OK) {
      return tarn::fail(tarn::ErrorKind::Io, "could not register " + std::string(name) + ": " + last_error(db));
    }
  }
  if (auto installed = state->guard.install(db); !installed) return std::unexpected(installed.error());
  const auto image = detail::capture_schema_image();
  if (!image) return std::unexpected(image.error());
  // The guard is already installed, so it has to be opened for the attaching, and closed again on
  // the failing path as well as after the loop.
  state->guard.set_open(true);
  for (const NamedRun& named : runs) {
    if (auto attached = detail::attach_image(db, named.name, *image); !attached) {
      state->guard.set_open(false);
      return std::unexpected(attached.error());
    }
  }
  state->guard.set_open(false);
  // No room for another attached database, whatever got past the guard.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, static_cast<int>(runs.size()));
  return Database(std::move(state));
}

Database::Database(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

bool Database::complete_statement(std::string_view text) {
  // sqlite3_complete reads up to a NUL, which a string_view does not promise.
  const std::string terminated(text);
  return sqlite3_complete(terminated.c_str()) != 0;
}

tarn::Result<void> Database::execute(std::string_view sql, ResultSink& sink, const QueryLimits& limits) {
  sqlite3* db = state_->db.get();
  detail::QueryGuard& guard = state_->guard;
  // SQLite takes the length as an int, and the cast below would not hold a larger one.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(query_error("the query is longer than SQLite reads"));
  }
  const char* at = sql.data();
  const char* const end = sql.data() + sql.size();
  std::vector<ResultColumn> columns;
  std::vector<Value> values;
  while (at < end) {
    // A refusal left by an earlier statement would otherwise be reported as the reason for this
    // one's plain syntax error.
    guard.clear_refusal();
    sqlite3_stmt* prepared = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db, at, static_cast<int>(end - at), 0, &prepared, &tail);
    const detail::Statement statement(prepared);
    if (rc != SQLITE_OK) {
      if (guard.refused()) {
        return std::unexpected(query_error("not authorized: " + *guard.refused() + " (a query only reads)"));
      }
      return std::unexpected(query_error(last_error(db)));
    }
    // With "SELECT 1; SELECT 2" the tail after the first prepare is " SELECT 2", where the next
    // turn begins. A tail that did not advance ends the loop instead of repeating it forever.
    at = tail != nullptr && tail > at ? tail : end;
    if (!statement) continue;  // a comment, or white space
    // Not a replacement for the guard: SQLite counts BEGIN, for one, as read-only.
    if (sqlite3_stmt_readonly(statement.get()) == 0) {
      return std::unexpected(query_error("not authorized: the statement writes (a query only reads)"));
    }
    const int count = sqlite3_column_count(statement.get());
    columns.clear();
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(statement.get(), i);
      const char* type = sqlite3_column_decltype(statement.get(), i);
      columns.push_back({name != nullptr ? std::string_view(name) : std::string_view(),
                         type != nullptr ? std::string_view(type) : std::string_view()});
    }
    if (count > 0) sink.begin(columns);
    values.resize(static_cast<std::size_t>(count));
    std::uint64_t rows = 0;
    // The clock starts after the prepare, so an analysis made while the statement was being
    // prepared does not use up its time.
    guard.start(limits.timeout);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      // Checked once a further row has arrived: with max_rows 3, a result of exactly three rows
      // completes, and a fourth row ends it with an error after three were passed on.
      if (rows == limits.max_rows) {
        guard.stop();
        sink.end(false);
        return std::unexpected(
            query_error("the query gave more than " + std::to_string(limits.max_rows) + " rows (raise --max-rows)"));
      }
      ++rows;
      for (int i = 0; i < count; ++i) {
        Value& value = values[static_cast<std::size_t>(i)];
        switch (sqlite3_column_type(statement.get(), i)) {
          case SQLITE_INTEGER:
            value = {.kind = Value::Kind::Integer, .integer = sqlite3_column_int64(statement.get(), i)};
            break;
          case SQLITE_FLOAT:
            value = {.kind = Value::Kind::Real, .real = sqlite3_column_double(statement.get(), i)};
            break;
          case SQLITE_TEXT:
            value = {.kind = Value::Kind::Text, .bytes = text_of(statement.get(), i)};
            break;
          case SQLITE_BLOB: {
            // For a blob of no bytes SQLite gives a null pointer and size 0, which makes a valid
            // empty view.
            const void* blob = sqlite3_column_blob(statement.get(), i);
            value = {.kind = Value::Kind::Blob,
                     .bytes = std::string_view(static_cast<const char*>(blob),
                                               static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), i)))};
            break;
          }
          default:
            value = {};
            break;
        }
      }
      sink.row(values);
    }
    guard.stop();
    if (step != SQLITE_DONE) {
      if (count > 0) sink.end(false);
      // An interrupt that did not come from the deadline keeps SQLite's own message.
      if (step == SQLITE_INTERRUPT && guard.timed_out()) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", limits.timeout.count());
        return std::unexpected(
            query_error(std::string("the query ran past its time limit of ") + limit + " s (raise --timeout)"));
      }
      return std::unexpected(query_error(last_error(db)));
    }
    if (count > 0) sink.end(true);
  }
  return {};
}

std::vector<std::string> Database::table_names() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < state_->runs.size(); ++i) {
    const std::string& schema = state_->runs[i].name;
    std::vector<std::string> names;
    static_cast<void>(
        state_->internal("SELECT name FROM " + identifier(schema) + ".sqlite_schema WHERE type = 'table' ORDER BY name",
                         [&](sqlite3_stmt* row) { names.emplace_back(text_of(row, 0)); }));
    // For runs "base" and "slow" this gives "steps" and "slow.steps".
    for (std::string& name : names) out.push_back(i == 0 ? std::move(name) : schema + "." + name);
  }
  return out;
}

tarn::Result<std::string> Database::schema(std::string_view table) {
  std::string out;
  bool found = false;
  for (std::size_t i = 0; i < state_->runs.size(); ++i) {
    const std::string& schema = state_->runs[i].name;
    std::vector<std::string> names;
    if (auto listed = state_->internal(
            "SELECT name FROM " + identifier(schema) + ".sqlite_schema WHERE type = 'table' ORDER BY name",
            [&](sqlite3_stmt* row) { names.emplace_back(text_of(row, 0)); });
        !listed) {
      return std::unexpected(listed.error());
    }
    for (const std::string& name : names) {
      const std::string shown = i == 0 ? name : schema + "." + name;
      // Compared with the name as shown, so a first capture's table matches only unqualified.
      // Skipping comes before the describing below, which opens the table and so would make the
      // analysis of tables nobody asked for.
      if (!table.empty() && !same_name(shown, table)) continue;
      found = true;
      std::string columns;
      auto described = state_->internal(
          "SELECT name, type, \"notnull\" FROM pragma_table_info(" + literal(name) + ", " + literal(schema) + ")",
          [&](sqlite3_stmt* row) {
            if (!columns.empty()) columns += ",\n";
            columns += "  " + identifier(text_of(row, 0)) + " " + std::string(text_of(row, 1));
            if (sqlite3_column_int(row, 2) != 0) columns += " NOT NULL";
          });
      if (!described) return std::unexpected(query_error(shown + ": " + described.error().message()));
      out += "CREATE TABLE " + (i == 0 ? identifier(name) : identifier(schema) + "." + identifier(name)) + " (\n" +
             columns + "\n);\n";
    }
  }
  if (!table.empty() && !found) return std::unexpected(query_error("no such table: " + std::string(table)));
  return out;
}

}  // namespace tarn_sql
