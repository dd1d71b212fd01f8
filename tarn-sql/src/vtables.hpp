// The virtual table modules a capture's schema names, and what they share.
// Each capture's schema lists its tables as "CREATE VIRTUAL TABLE steps
// USING tarn_steps" and so on (schema_image.hpp); SQLite connects a table
// when a statement first names it, and the module finds its capture by the
// schema's name through the connection's RunDirectory.
#pragma once

#include <sqlite3.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/sql/capture_run.hpp"

namespace tarn_sql::detail {

inline constexpr const char* kStepsModule = "tarn_steps";
inline constexpr const char* kMetadataModule = "tarn_metadata";
inline constexpr const char* kReportModule = "tarn_report";  // its argument: the table's name

// The runs of a connection's schemas: the modules' client data.
class RunDirectory {
 public:
  virtual ~RunDirectory() = default;
  // The run of the schema of that name (as SQLite names compare), or null.
  [[nodiscard]] virtual CaptureRun* run(std::string_view schema) = 0;
  // sqlite3_declare_vtab from a module's xConnect, past the connection's
  // authorizer (which sees the declaration as a CREATE TABLE); on failure
  // `error` gets SQLite's message.
  [[nodiscard]] virtual int declare(sqlite3* db, const std::string& declaration, char** error) = 0;
};

[[nodiscard]] const sqlite3_module& steps_module() noexcept;
[[nodiscard]] const sqlite3_module& metadata_module() noexcept;
[[nodiscard]] const sqlite3_module& report_module() noexcept;

// The report tables of a capture's schema, by their SQL names, in order.
[[nodiscard]] const std::vector<std::string_view>& report_table_names();

// xCreate of every module: a capture's tables are listed in its schema by
// tarn and only ever connected, never created by a statement. (An xCreate
// apart from xConnect also keeps a module from being eponymous.)
int refuse_create(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** error);

// `message` as SQLite's own error text (sqlite3_malloc'd).
[[nodiscard]] inline char* sqlite_text(std::string_view message) noexcept {
  return sqlite3_mprintf("%.*s", static_cast<int>(message.size()), message.data());
}

// Runs `body` (which returns an SQLite code) with exceptions turned into
// codes: SQLite is C and nothing may be thrown through it. An internal
// stop's message goes into `error` (a virtual table's zErrMsg).
template <class Body>
int guarded(char*& error, const Body& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (const std::exception& e) {
    sqlite3_free(error);
    error = sqlite_text(std::string("internal error: ") + e.what());
    return SQLITE_ERROR;
  }
}

// The declaration of a virtual table: CREATE TABLE x(...) with each column
// quoted and typed, NOT NULL where it is never empty.
struct DeclaredColumn {
  std::string name;
  std::string_view type;
  bool nullable{false};
};
[[nodiscard]] std::string declaration(const std::vector<DeclaredColumn>& columns);

}  // namespace tarn_sql::detail
