/*
 * Feeds typed or piped lines to the database, one statement at a time. line() either hands a dot
 * command to command() or adds the text to pending_ until SQLite calls it complete, then runs it.
 * Both paths send their errors to fail(), which alone decides by mode whether the session goes on.
 */
#include "sql_session.hpp"

#include <ostream>

#include "exit_status.hpp"

namespace tarn_cli {
namespace {

constexpr std::string_view kHelp =
    ".tables           the tables of every capture\n"
    ".schema [TABLE]   their columns, as CREATE TABLE statements\n"
    ".help             these commands\n"
    ".quit, .exit      the end of the session\n";

// Returns a view into `text`. Dropping '\r' lets ".help\r", from a script with Windows line ends,
// match its command.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

// The limits are copied; the database, the sink and both streams are held by reference and must
// outlive the session.
SqlSession::SqlSession(tarn_sql::Database& db, tarn_sql::ResultSink& results, const tarn_sql::QueryLimits& limits,
                       Mode mode, std::ostream& out, std::ostream& errors)
    : db_(db), results_(results), limits_(limits), mode_(mode), out_(out), errors_(errors) {}

bool SqlSession::line(std::string_view text) {
  if (over_) return false;
  // Inside an unfinished statement a line starting with a dot is ordinary SQL text.
  if (pending_.empty() && trimmed(text).starts_with('.')) return command(trimmed(text));
  pending_.append(text);
  // The line break is put back so that a "--" comment ends with its line and words on neighbouring
  // lines stay apart.
  pending_.push_back('\n');
  if (!tarn_sql::Database::complete_statement(pending_)) return true;
  const std::string sql = std::move(pending_);
  // Cleared before the run, so a failed statement leaves nothing in front of the next one.
  pending_.clear();
  return run(sql);
}

int SqlSession::finish() {
  if (!over_ && !trimmed(pending_).empty()) {
    const std::string sql = std::move(pending_);
    pending_.clear();
    // The returned bool is not needed: fail() has already set status_ for a script.
    run(sql);
  }
  return status_;
}

bool SqlSession::run(std::string_view sql) {
  if (auto done = db_.execute(sql, results_, limits_); !done) return fail(done.error().message());
  return true;
}

bool SqlSession::command(std::string_view text) {
  const auto space = text.find_first_of(" \t");
  const std::string_view name = text.substr(0, space);
  // ".schema  runs" gives the name ".schema" and the argument "runs".
  const std::string_view argument = space == std::string_view::npos ? std::string_view() : trimmed(text.substr(space));
  if (name == ".quit" || name == ".exit") {
    over_ = true;
    return false;
  }
  if (name == ".help") {
    out_ << kHelp << std::flush;
    return true;
  }
  if (name == ".tables") {
    for (const auto& table : db_.table_names()) out_ << table << '\n';
    out_ << std::flush;
    return true;
  }
  if (name == ".schema") {
    const auto schema = db_.schema(argument);
    if (!schema) return fail(schema.error().message());
    out_ << *schema << std::flush;
    return true;
  }
  return fail("unknown command " + std::string(name) + " (.help lists them)");
}

bool SqlSession::fail(const std::string& message) {
  errors_ << "tarn: " << message << '\n' << std::flush;
  // At a terminal status_ stays 0, so earlier errors do not change the exit status.
  if (mode_ == Mode::Interactive) return true;
  status_ = kExitFailure;
  over_ = true;
  return false;
}

}  // namespace tarn_cli
