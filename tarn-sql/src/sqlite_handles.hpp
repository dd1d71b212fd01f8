// SQLite's objects owned: a connection closed and a statement finalized
// when their owner goes, and the one line an error leaves.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace tarn_sql::detail {

struct CloseConnection {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A text as a function's or column's result. An empty view may have no
// data, which SQLite would take for NULL: it is given "" instead.
inline void result_text(sqlite3_context* context, std::string_view text, sqlite3_destructor_type destructor) noexcept {
  sqlite3_result_text64(context, text.empty() ? "" : text.data(), text.size(),
                        text.empty() ? SQLITE_STATIC : destructor, SQLITE_UTF8);
}

// A message on one line: line breaks become spaces.
[[nodiscard]] inline std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// The connection's last error, on one line.
[[nodiscard]] inline std::string last_error(sqlite3* db) { return one_line(sqlite3_errmsg(db)); }

// `text` between `quote`s, each quote in it doubled.
[[nodiscard]] inline std::string quoted_with(std::string_view text, char quote) {
  std::string out(1, quote);
  for (const char c : text) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

// `name` as an SQL identifier: "name".
[[nodiscard]] inline std::string identifier(std::string_view name) { return quoted_with(name, '"'); }

// `text` as an SQL string literal: 'text'.
[[nodiscard]] inline std::string literal(std::string_view text) { return quoted_with(text, '\''); }

}  // namespace tarn_sql::detail
