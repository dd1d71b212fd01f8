#include "query_guard.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "sqlite_handles.hpp"

namespace tarn_sql::detail {
namespace {

// Pragmas that only list the schema or the engine's facilities.
constexpr std::array<std::string_view, 12> kListingPragmas = {
    "table_info",    "table_xinfo",    "table_list",    "index_list",  "index_info",  "index_xinfo",
    "database_list", "collation_list", "function_list", "module_list", "pragma_list", "compile_options"};

// Functions that reach outside the query: loading code, or (fts3_tokenizer
// with two arguments) handing the engine a pointer.
constexpr std::array<std::string_view, 2> kRefusedFunctions = {"load_extension", "fts3_tokenizer"};

bool named(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() &&
         sqlite3_strnicmp(name.data(), wanted.data(), static_cast<int>(name.size())) == 0;
}

template <std::size_t N>
bool among(const char* name, const std::array<std::string_view, N>& names) {
  if (name == nullptr) return false;
  return std::ranges::any_of(names, [&](std::string_view wanted) { return named(name, wanted); });
}

std::string with(std::string_view what, const char* name) {
  std::string out(what);
  if (name != nullptr) {
    out += ' ';
    out += name;
  }
  return out;
}

bool schema_table(const char* table) {
  return table != nullptr && (named(table, "sqlite_master") || named(table, "sqlite_temp_master") ||
                              named(table, "sqlite_schema") || named(table, "sqlite_temp_schema"));
}

// What an action does, for the refusal's message. A statement that changes
// the schema is refused at its first write of the schema's table.
std::string action_text(int action, const char* first, const char* second) {
  if (schema_table(first)) {
    if (action == SQLITE_INSERT) return "CREATE";
    if (action == SQLITE_DELETE) return "DROP";
  }
  switch (action) {
    case SQLITE_ATTACH:
      return "ATTACH";
    case SQLITE_DETACH:
      return "DETACH";
    case SQLITE_INSERT:
      return with("INSERT into", first);
    case SQLITE_UPDATE:
      return with("UPDATE of", first);
    case SQLITE_DELETE:
      return with("DELETE from", first);
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
      return with("CREATE INDEX", first);
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_VTABLE:
      return with("CREATE TABLE", first);
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
      return with("CREATE TRIGGER", first);
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
      return with("CREATE VIEW", first);
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_VTABLE:
      return with("DROP", first);
    case SQLITE_ALTER_TABLE:
      return with("ALTER TABLE", second);
    case SQLITE_PRAGMA:
      return with("PRAGMA", first);
    case SQLITE_FUNCTION:
      return with("the function", second);
    case SQLITE_TRANSACTION:
      return with("a transaction:", first);
    case SQLITE_SAVEPOINT:
      return "SAVEPOINT";
    case SQLITE_ANALYZE:
      return "ANALYZE";
    case SQLITE_REINDEX:
      return "REINDEX";
    default:
      return "action " + std::to_string(action);
  }
}

}  // namespace

tarn::Result<void> QueryGuard::install(sqlite3* db) {
  const auto set = [&](int option, int value) {
    int now = -1;
    return sqlite3_db_config(db, option, value, &now) == SQLITE_OK && now == value;
  };
  if (!set(SQLITE_DBCONFIG_DEFENSIVE, 1) || !set(SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0) ||
      !set(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0) || !set(SQLITE_DBCONFIG_DQS_DML, 0) || !set(SQLITE_DBCONFIG_DQS_DDL, 0) ||
      !set(SQLITE_DBCONFIG_ENABLE_TRIGGER, 0) || !set(SQLITE_DBCONFIG_ENABLE_VIEW, 0)) {
    return tarn::fail(tarn::ErrorKind::Unavailable, "SQLite refused a safety switch: " + last_error(db));
  }
  if (sqlite3_set_authorizer(db, &QueryGuard::authorize, this) != SQLITE_OK) {
    return tarn::fail(tarn::ErrorKind::Unavailable, "SQLite refused the authorizer: " + last_error(db));
  }
  // A look at the clock every thousand steps of the engine: a few
  // microseconds apart.
  sqlite3_progress_handler(db, 1000, &QueryGuard::progress, this);
  return {};
}

void QueryGuard::start(std::chrono::duration<double> timeout) noexcept {
  timed_out_ = false;
  deadline_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::min(timeout, std::chrono::duration<double>(1e9)));
}

int QueryGuard::authorize(void* state, int action, const char* first, const char* second, const char*,
                          const char*) noexcept {
  auto& guard = *static_cast<QueryGuard*>(state);
  if (guard.open_) return SQLITE_OK;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (!among(second, kRefusedFunctions)) return SQLITE_OK;
      break;
    case SQLITE_PRAGMA:
      if (among(first, kListingPragmas)) return SQLITE_OK;
      break;
    case SQLITE_UPDATE:
      // SQLite asks this of the schema's table when it sets up a table-valued
      // function (json_each, pragma_table_info) for a query. A statement that
      // would really change the schema is refused all the same: the
      // connection is defensive, and it is not read-only.
      if (schema_table(first)) return SQLITE_OK;
      break;
    default:
      break;
  }
  try {
    guard.refused_ = action_text(action, first, second);
  } catch (...) {
    guard.refused_.reset();
  }
  return SQLITE_DENY;
}

int QueryGuard::progress(void* state) noexcept {
  auto& guard = *static_cast<QueryGuard*>(state);
  if (guard.deadline_ && std::chrono::steady_clock::now() > *guard.deadline_) {
    guard.timed_out_ = true;
    return 1;
  }
  return 0;
}

}  // namespace tarn_sql::detail
