// `tarn sql` reading its queries line by line, from a terminal or a script
// on stdin: lines gather until they end a complete statement, which then
// runs; at the start of a statement a line beginning with a dot is a
// command of the session itself:
//
//   .tables           the tables of every capture
//   .schema [TABLE]   their columns, as CREATE TABLE statements
//   .help             these commands
//   .quit, .exit      the end of the session
//
// A person at a terminal (Interactive) gets a prompt, and an error ends
// only its statement; a script ends at its first error.
//
//   tarn_cli::SqlSession session(db, *writer, limits, tarn_cli::SqlSession::Mode::Script);
//   for (std::string line; std::getline(std::cin, line);) if (!session.line(line)) break;
//   return session.finish();
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "tarn/sql/database.hpp"

namespace tarn_cli {

class SqlSession {
 public:
  enum class Mode { Interactive, Script };

  // Results go to `results`, the dot commands' answers to `out`, errors
  // ("tarn: {message}") to `errors`.
  SqlSession(tarn_sql::Database& db, tarn_sql::ResultSink& results, const tarn_sql::QueryLimits& limits, Mode mode,
             std::ostream& out, std::ostream& errors);

  // Takes one line (without its line break); false once the session is
  // over (.quit, or a script's error).
  bool line(std::string_view text);
  // At the end of the input: a statement left incomplete is run as it
  // stands (SQLite names what is missing). The exit status: 0, or 1 when a
  // script failed.
  [[nodiscard]] int finish();

  // The prompt for the next line: a new statement's, or a continuation's.
  [[nodiscard]] std::string_view prompt() const noexcept { return pending_.empty() ? "tarn> " : "  ...> "; }

 private:
  bool run(std::string_view sql);
  bool command(std::string_view text);
  bool fail(const std::string& message);

  tarn_sql::Database& db_;
  tarn_sql::ResultSink& results_;
  tarn_sql::QueryLimits limits_;
  Mode mode_;
  std::ostream& out_;
  std::ostream& errors_;
  std::string pending_;
  int status_{0};
  bool over_{false};
};

}  // namespace tarn_cli
