// A query reads and does nothing else: whatever would write, attach, load
// code or change the connection is refused with one line naming it, a
// statement stops at its time and row limits, and a bad query gets
// SQLite's own message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sql_fixture.hpp"

namespace tarn_sql::testing {
namespace {

// Pairs a statement with the whole error text it must give. Both tests that use it compare for
// equality, so a change of wording in the guard, or in SQLite's own messages, shows up here.
struct Refused {
  std::string sql;
  std::string message;
};

TEST(QueryGuard, RefusesWhatDoesMoreThanRead) {
  auto& demo = small_demo();
  auto db = database_of(*demo.run);
  // Nothing creates this path beforehand, so its absence after the loop shows that neither the
  // ATTACH nor the VACUUM INTO below got as far as making a file.
  const std::string file = (demo.folder.path() / "written.sqlite").string();
  // Two kinds of refusal meet here. The texts with "not authorized" carry the guard's reason,
  // while "may not be modified" and "may not be indexed" are SQLite's own words. That is why
  // INSERT into steps and DELETE from steps are refused with different texts.
  const std::vector<Refused> cases = {
      {"ATTACH DATABASE '" + file + "' AS x", "not authorized: ATTACH (a query only reads)"},
      {"ATTACH ':memory:' AS x", "not authorized: ATTACH (a query only reads)"},
      {"DETACH run", "not authorized: DETACH (a query only reads)"},
      {"CREATE TABLE t(x)", "not authorized: CREATE (a query only reads)"},
      {"CREATE TEMP TABLE t AS SELECT * FROM steps", "not authorized: CREATE (a query only reads)"},
      {"CREATE VIEW v AS SELECT 1", "not authorized: CREATE (a query only reads)"},
      {"CREATE VIRTUAL TABLE temp.s USING tarn_steps", "not authorized: CREATE (a query only reads)"},
      {"CREATE INDEX run.i ON steps(tile)", "virtual tables may not be indexed"},
      {"INSERT INTO steps (tile) VALUES (1)", "not authorized: INSERT into steps (a query only reads)"},
      {"UPDATE tiles SET samples = 0", "table tiles may not be modified"},
      {"DELETE FROM summary", "table summary may not be modified"},
      {"DROP TABLE steps", "not authorized: DROP (a query only reads)"},
      {"VACUUM INTO '" + file + "'", "not authorized: the statement writes (a query only reads)"},
      {"SELECT load_extension('libnothing')", "not authorized: the function load_extension (a query only reads)"},
      {"PRAGMA writable_schema = ON", "not authorized: PRAGMA writable_schema (a query only reads)"},
      {"PRAGMA run.journal_mode = OFF", "not authorized: PRAGMA journal_mode (a query only reads)"},
      {"BEGIN", "not authorized: a transaction: BEGIN (a query only reads)"},
      {"UPDATE run.sqlite_schema SET sql = ''", "table sqlite_master may not be modified"},
      {"PRAGMA writable_schema = 1; UPDATE run.sqlite_schema SET sql = ''",
       "not authorized: PRAGMA writable_schema (a query only reads)"},
      // A script stops at its first refused statement.
      {"SELECT 1; DELETE FROM steps; SELECT 2", "table steps may not be modified"},
  };
  // The cases share one connection, so each refusal must also leave it usable for the next
  // statement and for the count and schema reads after the loop.
  for (const auto& [sql, message] : cases) {
    SCOPED_TRACE(sql);
    const auto rows = query(db, sql);
    EXPECT_EQ(rows.error, message);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  // The tables are still there, and read as before.
  EXPECT_EQ(query(db, "SELECT count(*) FROM steps").rows.at(0).at(0), std::to_string(demo.run->card().step_count()));
  // What only lists the schema is read, and table-valued functions work.
  for (const std::string sql : {"PRAGMA table_info(steps)", "PRAGMA run.table_info(syncs)", "PRAGMA database_list",
                                "SELECT name FROM run.sqlite_schema", "SELECT name FROM pragma_table_info('steps')",
                                "SELECT value FROM json_each('[1, 2]')"}) {
    EXPECT_EQ(query(db, sql).error, "") << sql;
  }
}

TEST(QueryGuard, AStatementStopsAtItsTimeAndRowLimits) {
  auto& demo = small_demo();
  auto db = database_of(*demo.run);
  const auto start = std::chrono::steady_clock::now();
  // The recursion has no end and count(*) gives its one row only after it, so the row limit of 10
  // cannot be what stops the statement: the time limit of 0.2 s has to.
  const auto endless =
      query(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
            {.timeout = std::chrono::duration<double>(0.2), .max_rows = 10});
  EXPECT_EQ(endless.error, "the query ran past its time limit of 0.2 s (raise --timeout)");
  // The bound is far above 0.2 s so that a slow machine still passes, yet low enough to catch a
  // limit that is hardly ever looked at.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The small demo has 16 tiles with many more than 5 steps among them. The rows handed out before
  // the stop are kept beside the error, so the result holds both.
  const auto limited = query(db, "SELECT tile FROM steps", {.timeout = std::chrono::seconds(30), .max_rows = 5});
  EXPECT_EQ(limited.error, "the query gave more than 5 rows (raise --max-rows)");
  EXPECT_EQ(limited.rows.size(), 5u);
  // A result of exactly max_rows rows is complete and no error: it takes a sixth row to pass a
  // limit of 5.
  const auto exact = query(db, "SELECT tile FROM steps LIMIT 5", {.timeout = std::chrono::seconds(30), .max_rows = 5});
  EXPECT_EQ(exact.error, "");
  EXPECT_EQ(exact.rows.size(), 5u);
}

TEST(QueryGuard, ABadQueryGetsSqlitesOwnMessage) {
  auto& demo = small_demo();
  auto db = database_of(*demo.run);
  // None of these texts has a prefix or suffix added, in contrast to the refusals above.
  const std::vector<Refused> cases = {
      {"SELECT * FROM stpes", "no such table: stpes"},
      {"SELECT nope FROM steps", "no such column: nope"},
      {"SELECT index FROM steps", "near \"index\": syntax error"},
      // Double quotes name identifiers only: a misspelt column is not a string.
      {"SELECT \"kernal\" FROM steps", "no such column: kernal"},
      {"SELECT * FROM other.steps", "no such table: other.steps"},
      {"SELECT * FROM steps WHERE", "incomplete input"},
  };
  for (const auto& [sql, message] : cases) {
    SCOPED_TRACE(sql);
    const auto rows = query(db, sql);
    EXPECT_EQ(rows.error, message);
    // EXPECT_EQ goes on after a mismatch, so a message that differs and also spans lines is
    // reported for both.
    EXPECT_EQ(rows.error.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tarn_sql::testing
