// `tarn sql` and `tarn export`: which argument is the query, each
// capture's schema name, a session read line by line, and the commands end
// to end with their outputs and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sql_arguments.hpp"
#include "sql_session.hpp"
#include "tarn/report/testing/test_support.hpp"
#include "tarn/sql/result_format.hpp"

namespace {

namespace fs = std::filesystem;

// The folder's name matters as well as the file: it becomes the capture's schema name, "small",
// which the messages below expect.
const fs::path kSmall = fs::path(TARN_CAPTURE_DATA) / "small" / "capture.jsonl";

using Outcome = tarn_report::testing::ProgramRun;

// Runs the built program with these arguments, its path put in front, and returns its status and
// both output streams.
Outcome tarn(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TARN_COMMAND);
  return tarn_report::testing::run_program(arguments);
}

// sql_inputs decides by looking at the disk: a last argument that is a file is one more capture
// and leaves the query unset, which means a session; anything else is the query. The test
// therefore needs a capture that really exists.
TEST(SqlArguments, TheLastArgumentIsTheQueryWhenItIsNoFile) {
  const std::string capture = kSmall.string();
  const auto one = tarn_cli::sql_inputs({capture, "SELECT 1"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->captures, std::vector<fs::path>{capture});
  EXPECT_EQ(one->query, "SELECT 1");
  const auto session = tarn_cli::sql_inputs({capture, capture});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->captures.size(), 2u);
  EXPECT_FALSE(session->query);
  // A capture that is not there is taken for the query, and none is left.
  const auto missing = tarn_cli::sql_inputs({"missing/capture.jsonl"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no capture given: \"missing/capture.jsonl\" is not a file, so it was taken for the query");
  EXPECT_FALSE(tarn_cli::sql_inputs({}));
}

// These paths do not exist and need not, since the names come from the text alone: the folder
// directly above the file, so runs/slow/capture.jsonl.zst gives "slow".
TEST(SqlArguments, SchemasAreNamedByAsThenByFolder) {
  const std::vector<fs::path> captures = {"base/capture.jsonl", "runs/slow/capture.jsonl.zst", "x/capture.jsonl"};
  EXPECT_EQ(tarn_cli::schema_names(captures, {}).value(), (std::vector<std::string>{"base", "slow", "x"}));
  // The --as names are handed out in the captures' order, and the captures left over fall back to
  // their folders: a, b, then x.
  EXPECT_EQ(tarn_cli::schema_names(captures, {"a", "b"}).value(), (std::vector<std::string>{"a", "b", "x"}));
  // SQLite compares schema names without regard to case, so "Base" and "base" clash, and "TEMP" is
  // refused like "temp". main and temp are the schemas SQLite keeps for itself.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"a", "b", "c", "d"}, "--as names 4 schemas for 3 captures"},
      {{"Base", "base"},
       "base/capture.jsonl and runs/slow/capture.jsonl.zst would both be the schema \"base\" (name "
       "them with --as)"},
      {{"main"}, "a capture's schema cannot be named \"main\" (name it with --as)"},
      {{"TEMP"}, "a capture's schema cannot be named \"TEMP\" (name it with --as)"},
  };
  for (const auto& [as, message] : refused) {
    const auto names = tarn_cli::schema_names(captures, as);
    ASSERT_FALSE(names) << message;
    EXPECT_EQ(names.error().message(), message);
  }
}

// A session over the project's small capture.
struct Session {
  // The order of the members matters, because they are initialized from top to bottom: the run is
  // built from the loaded capture, the database from the run, and the writer from the results
  // stream.
  std::unique_ptr<tarn_sql::LoadedCapture> loaded = tarn_sql::load_capture(kSmall).value();
  tarn_sql::CaptureRun run{loaded->parts()};
  // Database::open takes a list of named runs, so a lambda builds the one-element array and moves
  // the opened database out of the result.
  tarn_sql::Database db = [&] {
    const tarn_sql::NamedRun runs[] = {{"small", &run}};
    return std::move(tarn_sql::Database::open(runs).value());
  }();
  std::ostringstream results, out, errors;
  std::unique_ptr<tarn_sql::ResultSink> writer = tarn_sql::result_writer(tarn_sql::ResultFormat::Csv, results);

  // Each call starts a new session on the same database. A false from line() ends the input early,
  // as .quit does, but finish() is called in either case, since it gives the exit status and runs
  // a last statement left without its semicolon.
  int feed(tarn_cli::SqlSession::Mode mode, const std::vector<std::string>& lines) {
    tarn_cli::SqlSession session(db, *writer, {}, mode, out, errors);
    for (const auto& line : lines) {
      if (!session.line(line)) break;
    }
    return session.finish();
  }
};

TEST(SqlSession, ReadsStatementsOverLinesAndItsOwnCommands) {
  Session s;
  EXPECT_EQ(s.feed(tarn_cli::SqlSession::Mode::Script,
                   {"SELECT count(*) AS tiles", "  FROM tiles;", ".schema syncs", "  .tables  ",
                    "SELECT 1 AS one; SELECT 2 AS two;", "SELECT 3 AS three"}),
            0);
  // Each statement writes its own header: the one spread over two lines, the two sharing a line,
  // and the last, unterminated one, which runs at finish().
  EXPECT_EQ(s.results.str(), "tiles\n" + std::to_string(s.run.card().tile_count()) + "\none\n1\ntwo\n2\nthree\n3\n");
  // The answers of dot commands go to the output stream, apart from the query results, so .schema
  // and .tables do not mix into the CSV.
  EXPECT_THAT(s.out.str(), ::testing::StartsWith("CREATE TABLE \"syncs\" (\n"));
  EXPECT_THAT(s.out.str(), ::testing::HasSubstr("\ncard_tiles\ncritical_path\n"));
  EXPECT_EQ(s.errors.str(), "");
}

TEST(SqlSession, AScriptEndsAtItsFirstErrorAPersonGoesOn) {
  const std::vector<std::string> lines = {
      "SELECT 1 AS one;", "SELECT * FROM nowhere;", ".nothing", "SELECT 2 AS two;", ".quit", "SELECT 3 AS three;"};
  Session script;
  // The script stops at the second line, so .nothing is never reported and the second good
  // statement never runs.
  EXPECT_EQ(script.feed(tarn_cli::SqlSession::Mode::Script, lines), 1);
  EXPECT_EQ(script.results.str(), "one\n1\n");
  EXPECT_EQ(script.errors.str(), "tarn: no such table: nowhere\n");
  Session person;
  // Interactively, both errors are reported and reading goes on until .quit, so the third
  // statement does not run. The status is 0 in spite of the errors.
  EXPECT_EQ(person.feed(tarn_cli::SqlSession::Mode::Interactive, lines), 0);
  EXPECT_EQ(person.results.str(), "one\n1\ntwo\n2\n");
  EXPECT_EQ(person.errors.str(), "tarn: no such table: nowhere\ntarn: unknown command .nothing (.help lists them)\n");
}

TEST(SqlCommand, QueriesOneOrSeveralCaptures) {
  const auto one =
      tarn({"sql", kSmall.string(), "SELECT kind, count(*) AS steps FROM steps GROUP BY kind", "--format", "csv"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_THAT(one.out, ::testing::StartsWith("kind,steps\nCompute,"));
  EXPECT_EQ(one.err, "");
  // The same file twice would give two schemas named "small", so both need --as. Joined with
  // itself on these three columns, the summary gives as many rows as it has, as long as they
  // identify a row.
  const auto two = tarn({"sql", kSmall.string(), kSmall.string(), "--as", "a", "--as", "b", "--format", "tsv",
                         "SELECT count(*) FROM a.summary JOIN b.summary USING (kind, operation, kernel)"});
  ASSERT_EQ(two.status, 0) << two.err;
  const auto rows = tarn({"sql", kSmall.string(), "SELECT count(*) FROM summary", "--format", "tsv"});
  // Compared from the first line break on, which leaves out the header lines.
  EXPECT_EQ(two.out.substr(two.out.find('\n')), rows.out.substr(rows.out.find('\n')));
  // stdin is not a terminal: it holds the script (here, nothing).
  const auto empty = tarn({"sql", kSmall.string()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

// Status 1 is for a query or file that failed, 2 for a command line that makes no sense.
// missing.jsonl is followed by a query, so it counts as a capture and fails on opening, with 1;
// "SELECT 1" alone leaves no capture, hence 2.
TEST(SqlCommand, FailuresGetOneLineAndTheirStatus) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  };
  const std::string capture = kSmall.string();
  const std::vector<Case> cases = {
      {{"sql", capture, "SELECT * FROM nowhere"}, 1, "tarn: no such table: nowhere\n"},
      {{"sql", capture, "DROP TABLE steps"}, 1, "tarn: not authorized: DROP (a query only reads)\n"},
      {{"sql", capture, "SELECT tile FROM steps", "--max-rows", "2"},
       1,
       "tarn: the query gave more than 2 rows (raise --max-rows)\n"},
      {{"sql", "missing.jsonl", "SELECT 1"}, 1, "tarn: missing.jsonl: could not open it: No such file or directory\n"},
      {{"sql", "SELECT 1"},
       2,
       "tarn: sql: no capture given: \"SELECT 1\" is not a file, so it was taken for the query (see tarn --help)\n"},
      {{"sql", capture, capture, "SELECT 1"},
       2,
       "tarn: sql: " + capture + " and " + capture +
           " would both be the schema \"small\" (name them with --as) (see tarn --help)\n"},
      {{"sql", capture, "SELECT 1", "--format", "xml"}, 2, ""},
      {{"sql", capture, "SELECT 1", "--timeout", "0"}, 2, ""},
      {{"export", capture}, 2, ""},
  };
  for (const auto& [arguments, status, error] : cases) {
    SCOPED_TRACE(arguments.back());
    const auto run = tarn(arguments);
    EXPECT_EQ(run.status, status) << run.err;
    // An empty text in the table means that the wording is not checked; the status and the single
    // line still are.
    if (!error.empty()) {
      EXPECT_EQ(run.err, error);
    }
    EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
  }
  // The limit does not hold back what came before it: the header and the two allowed rows are
  // already on stdout when the command fails.
  const auto limited = tarn({"sql", capture, "SELECT tile FROM steps", "--max-rows", "2", "--format", "csv"});
  EXPECT_EQ(limited.out, "tile\n0\n0\n");
}

TEST(ExportCommand, WritesTheFileOrNothing) {
  const tarn_report::testing::TemporaryFolder dir;
  const auto target = dir.path() / "small.sqlite";
  const auto run = tarn({"export", kSmall.string(), "--out", target.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::StartsWith("Wrote " + target.string() + ": "));
  EXPECT_TRUE(fs::is_regular_file(target));
  // The folder "none" does not exist and export does not create it, so the write fails, and the
  // check below finds only the first export.
  const auto failed = tarn({"export", kSmall.string(), "--out", (dir.path() / "none" / "x.sqlite").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, ::testing::StartsWith("tarn: could not write "));
  EXPECT_EQ(tarn_report::testing::names_in(dir.path()), std::vector<std::string>{"small.sqlite"});
}

// docs/sql.md's examples, run as the document shows them, give the outputs
// it shows.
TEST(SqlDocument, ExamplesGiveTheirOutputs) {
  const std::string doc = tarn_report::testing::read_file(TARN_SQL_DOC);
  const tarn_report::testing::TemporaryFolder dir;
  const std::vector<std::vector<std::string>> demos = {
      {"demo", "--out", "run", "--tiles", "64", "--layers", "8"},
      {"demo", "--out", "slow", "--tiles", "64", "--layers", "8", "--slow", "gelu_c16_to_a8:1.5"}};
  // Copied for each pass, because the folder name at index 2 is replaced by a path in the
  // temporary folder after the command has been looked up in the document as shown there.
  for (auto arguments : demos) {
    std::string shown = "    tarn";
    for (const auto& argument : arguments) shown += " " + argument;
    EXPECT_NE(doc.find(shown + "\n"), std::string::npos) << shown;
    arguments[2] = (dir.path() / arguments[2]).string();
    ASSERT_EQ(tarn(arguments).status, 0);
  }
  std::size_t examples = 0;
  // An example is a sql block whose first line is a comment holding the command. The 7 skipped
  // below is the length of the fence line with its line break, so the next break found ends the
  // command line.
  for (std::size_t at = doc.find("```sql\n-- tarn sql "); at != std::string::npos;
       at = doc.find("```sql\n-- tarn sql ", at + 1)) {
    const std::size_t line = doc.find('\n', at + 7);
    // Starts on the space after "sql", which the stream skips. Words are split at white space
    // only, so an example's options cannot hold quoted spaces.
    std::istringstream words(doc.substr(at + 18, line - at - 18));
    std::vector<std::string> arguments = {"sql"};
    for (std::string word; words >> word;) {
      arguments.push_back(word.ends_with(".jsonl") ? (dir.path() / word).string() : word);
    }
    const std::size_t end = doc.find("\n```\n", line);
    // Everything between the command line and the closing fence is passed as one argument, the
    // query, line breaks included.
    arguments.push_back(doc.substr(line + 1, end - line - 1));
    const std::size_t output = doc.find("```text\n", end);
    ASSERT_NE(output, std::string::npos);
    // The 8 is the length of the opening text fence with its line break. The output runs up to the
    // closing fence and keeps its last line break, so the document has to match stdout byte for
    // byte.
    const std::size_t output_end = doc.find("```\n", output + 8);
    SCOPED_TRACE(arguments.back());
    const auto run = tarn(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, doc.substr(output + 8, output_end - output - 8));
    ++examples;
  }
  // Without this count, a changed fence or comment style would make the loop find nothing and the
  // test pass. Adding an example to the document means raising it.
  EXPECT_EQ(examples, 5u);
}

}  // namespace
