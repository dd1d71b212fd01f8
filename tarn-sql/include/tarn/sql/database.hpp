// SQL over captures: an SQLite connection in which each capture is a schema
// of its own, holding its tables as virtual tables over the run's card,
// samples and analysis records, and in which a query reads and does
// nothing else.
//
//   tarn_sql::CaptureRun base(base_capture->parts()), slow(slow_capture->parts());
//   auto db = tarn_sql::Database::open({{"base", &base}, {"slow", &slow}});
//   const auto out = tarn_sql::result_writer(tarn_sql::ResultFormat::Text, std::cout);  // result_format.hpp
//   auto done = db->execute("SELECT b.kernel, b.median_cycles, s.median_cycles "
//                           "FROM base.summary b JOIN slow.summary s USING (kind, operation, kernel)",
//                           *out, {.timeout = std::chrono::seconds(30), .max_rows = 1'000'000});
//   if (!done) std::cerr << done.error().message() << '\n';   // SQLite's own message, one line
//
// Tables (docs/sql.md lists their columns): steps and metadata over the
// card, and the report tables as tarn-report declares them (summary,
// tiles, syncs, critical_path, gating_kernels, card_tiles,
// memory_regions, opportunities, opportunity_tiles). A table's analysis is made when a statement first names
// it. An unqualified name finds the first capture's table.
//
// Safety comes from the engine's own switches, not from reading the text:
// an authorizer refuses everything but reading (ATTACH, DETACH, writes,
// schema changes, transactions, pragmas other than a few that only list
// the schema, load_extension), the connection is defensive with extension
// loading off, each capture's schema is a read-only in-memory database,
// and a statement must be read-only by sqlite3_stmt_readonly before it
// runs. A statement runs until its deadline (a progress handler) and stops
// after its row limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/sql/capture_run.hpp"
#include "tarn/sql/result.hpp"

namespace tarn_sql {

struct NamedRun {
  std::string name;  // the schema's name
  CaptureRun* run{};
};

struct QueryLimits {
  // Each statement's time, from its first step; past it the statement stops.
  std::chrono::duration<double> timeout{30.0};
  // Rows a statement may give; the row after the last is not passed on.
  std::uint64_t max_rows{1'000'000};
};

inline constexpr QueryLimits kDefaultLimits{};

// At most this many captures at once: the attached databases SQLite allows.
inline constexpr std::size_t kMaxCaptures = 10;

class Database {
 public:
  // One schema per run, named as given: names must differ (as SQLite
  // compares them, ignoring ASCII case), must not be "main" or "temp",
  // and there are 1 ... kMaxCaptures of them (InvalidInput otherwise).
  [[nodiscard]] static tarn::Result<Database> open(std::span<const NamedRun> runs);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs each statement of `sql` in turn, each result into `sink`, and
  // stops at the first that fails. The error's message is one line:
  // SQLite's own ("no such table: stpes"), "not authorized: {what} (a
  // query only reads)" for what the authorizer refused, "the query ran
  // past its time limit of {s} s", or "the query gave more than {n} rows"
  // (the first n were passed on). Kind InvalidInput for all of these.
  [[nodiscard]] tarn::Result<void> execute(std::string_view sql, ResultSink& sink,
                                           const QueryLimits& limits = kDefaultLimits);

  // Whether `text` ends a complete statement (sqlite3_complete): a reader
  // of lines gathers lines until it does.
  [[nodiscard]] static bool complete_statement(std::string_view text);

  // The tables of every schema: "name" for the first capture's (also
  // found unqualified), "schema.name" for the others', by schema then name.
  [[nodiscard]] std::vector<std::string> table_names() const;
  // Each table's columns as a CREATE TABLE statement, for `.schema`; the
  // tables named (as table_names gives them) or all when none is. Naming a
  // report table makes its analysis.
  [[nodiscard]] tarn::Result<std::string> schema(std::string_view table = {});

  struct State;

 private:
  explicit Database(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace tarn_sql
