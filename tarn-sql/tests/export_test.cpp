// The export: a file that holds the tables tarn sql reads, with the same
// rows, indexed where a table has a tile, kernel or (phase, epoch), and
// that appears only when complete.
#include "tarn/sql/export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sql_fixture.hpp"
#include "sqlite_handles.hpp"
#include "text_forms.hpp"
#include "vtables.hpp"

namespace tarn_sql::testing {
namespace {

// The rows of `sql` on a plain connection to `file`, as texts.
std::vector<std::vector<std::string>> file_rows(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* opened = nullptr;
  // Read-only, so a missing file is an error and is not created. SQLite normally hands back a
  // handle even when opening fails, so it goes to the Connection whatever the code was.
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const detail::Connection db(opened);
  sqlite3_stmt* prepared = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &prepared, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
  // Declared after `db` and so destroyed before it: a statement has to be finalized before its
  // connection closes.
  const detail::Statement statement(prepared);
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < sqlite3_column_count(statement.get()); ++c) {
      std::string text;
      // Each type is written in the form query() gives its values, since the rows of both are
      // compared as texts. NULL becomes a word of its own and so differs from an empty text.
      switch (sqlite3_column_type(statement.get(), c)) {
        case SQLITE_NULL:
          text = "NULL";
          break;
        case SQLITE_INTEGER:
          detail::append_integer(text, sqlite3_column_int64(statement.get(), c));
          break;
        case SQLITE_FLOAT:
          detail::append_real(text, sqlite3_column_double(statement.get(), c));
          break;
        default:
          // Takes the length from SQLite instead of stopping at the first zero byte, so the whole
          // value is compared.
          text.assign(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), c)),
                      static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), c)));
      }
      row.push_back(std::move(text));
    }
  }
  return rows;
}

// Runs the same SELECT on the export and on the live tables, for one table after another, and
// expects equal rows.
TEST(Export, HoldsTheRowsOfEveryTable) {
  auto& demo = small_demo();
  const auto target = demo.folder.path() / "run.sqlite";
  const auto written = export_capture(*demo.run, target);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->bytes, std::filesystem::file_size(target));
  EXPECT_EQ(written->steps, demo.run->card().step_count());
  auto db = database_of(*demo.run);
  // These two have modules of their own and are not among the report tables, so they are named
  // here; the rest come from report_table_names(), and a table added there is tested without a
  // change here.
  std::vector<std::string> tables = {"steps", "metadata"};
  for (const auto name : detail::report_table_names()) tables.emplace_back(name);
  for (const auto& table : tables) {
    SCOPED_TRACE(table);
    // A view's order is its plan's: both sides sorted by every column.
    const auto columns = query(db, "SELECT * FROM " + table + " LIMIT 0").columns;
    std::string order;
    // Builds the list for ORDER BY with commas between the names only. identifier() is needed
    // because a column may be named like a keyword, as `index` in steps is.
    for (const auto& column : columns) order += (order.empty() ? "" : ", ") + detail::identifier(column);
    const std::string sql = "SELECT * FROM " + table + " ORDER BY " + order;
    const auto expected = query(db, sql);
    ASSERT_EQ(expected.error, "");
    EXPECT_EQ(file_rows(target, sql), expected.rows);
    EXPECT_EQ(query(db, "SELECT * FROM " + table + " LIMIT 0").columns, columns);
  }
  // Indexes where a table has the columns.
  const auto indexes = file_rows(target,
                                 "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                                 "ORDER BY name");
  std::vector<std::string> names;
  for (const auto& row : indexes) names.push_back(row[0]);
  // A superset is enough: the export may gain indexes without failing this test, but may not lose
  // one of these.
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"step_keys_kernel", "step_keys_phase_epoch", "step_rows_form", "summary_kernel",
                                       "tiles_tile", "syncs_phase_epoch", "critical_path_kernel", "gating_kernels_tile",
                                       "gating_kernels_kernel", "memory_regions_tile"}));
  // A kernel's steps are found through the indexes, not by a scan of the steps.
  const auto plan =
      file_rows(target, "EXPLAIN QUERY PLAN SELECT sum(cycles) FROM steps WHERE kernel = 'gelu_c16_to_a8'");
  std::string details;
  // The last column of EXPLAIN QUERY PLAN holds the readable step, including the name of an index
  // it uses.
  for (const auto& row : plan) details += row.back() + "\n";
  EXPECT_THAT(details, ::testing::HasSubstr("step_keys_kernel"));
  EXPECT_THAT(details, ::testing::HasSubstr("step_rows_form"));
}

TEST(Export, AFailedExportLeavesNothing) {
  auto& demo = small_demo();
  // A folder of its own, because other tests write their exports into the demo's folder and the
  // listing below must see only what this test leaves.
  const auto folder = demo.folder.path() / "exports";
  std::filesystem::create_directories(folder);
  // A folder where the file would go: the rename fails.
  std::filesystem::create_directories(folder / "taken.sqlite");
  EXPECT_FALSE(export_capture(*demo.run, folder / "taken.sqlite"));
  // The parent folders do not exist, so here the file cannot even be started, whereas above only
  // the last step fails.
  const auto missing = export_capture(*demo.run, folder / "no" / "such" / "folder.sqlite");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("could not write "));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  // An exact match: a temporary file left by either attempt, or a created folder `no`, would
  // appear here. The one entry is the folder made above.
  EXPECT_THAT(left, ::testing::ElementsAre("taken.sqlite"));
}

TEST(Export, OpensInTheSqliteShell) {
  // `command -v` returns a nonzero status when the program is not found, and the test is then
  // skipped, not failed.
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  auto& demo = small_demo();
  const auto target = demo.folder.path() / "shell.sqlite";
  ASSERT_TRUE(export_capture(*demo.run, target));
  const auto out = demo.folder.path() / "shell.txt";
  // The paths stand in single quotes and the SQL in double quotes, so the '' inside the query
  // reaches sqlite3 unchanged.
  const std::string command =
      "sqlite3 -readonly '" + target.string() +
      "' \"SELECT kernel, count(*) FROM steps WHERE kernel <> '' GROUP BY kernel ORDER BY kernel\" > '" + out.string() +
      "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto db = database_of(*demo.run);
  const auto expected =
      query(db, "SELECT kernel, count(*) FROM steps WHERE kernel <> '' GROUP BY kernel ORDER BY kernel");
  std::string text;
  // The shell's default list form: columns joined by "|", one row per line, no header. A kernel
  // `a` with 3 steps reads "a|3".
  for (const auto& row : expected.rows) text += row[0] + "|" + row[1] + "\n";
  EXPECT_EQ(tarn_report::testing::read_file(out), text);
}

}  // namespace
}  // namespace tarn_sql::testing
