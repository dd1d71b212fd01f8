// `tarn sql CAPTURE... [QUERY]`: SQL over captures, each capture a schema
// of its own (tarn-sql). With QUERY it runs that; without, it reads
// queries line by line from a terminal, or a script from stdin.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "exit_status.hpp"
#include "progress.hpp"
#include "sql_arguments.hpp"
#include "sql_session.hpp"
#include "tarn/sql/database.hpp"
#include "tarn/sql/result_format.hpp"
#include "tarn/sql/schema_doc.hpp"

namespace tarn_cli {
namespace {

// Runs SQL over one or more captures, each under a schema name. While the line is parsed, the
// callback sorts the words into captures and a query and settles the schema names; the stored
// closure then loads the captures, opens a database over them and either runs the one query or
// feeds stdin line by line to a session. Loading, the runs and the database depend on each other,
// so they are built in that order. Asking for the schema document skips all of this.
struct SqlArguments {
  std::vector<std::string> arguments;  // CAPTURE... [QUERY]
  std::vector<std::string> as;
  std::string format = "text";
  double timeout_s = 30;
  std::uint64_t max_rows = 1'000'000;
  bool schema_doc = false;
  // Checked when the line was parsed.
  SqlInputs inputs;
  // Runs parallel to inputs.captures: names[i] is the schema of capture i.
  std::vector<std::string> names;
};

int run_sql(const SqlArguments& arguments) {
  // Must come first: with --schema-doc the callback leaves inputs and names unfilled.
  if (arguments.schema_doc) {
    std::cout << tarn_sql::schema_markdown();
    return 0;
  }
  // The named entries hold plain pointers to the runs. Each run sits behind a unique_ptr, so its
  // address stays the same when the vector grows. Locals are destroyed in reverse order, so the
  // database goes first, then the names, the runs and the loaded captures.
  std::vector<std::unique_ptr<tarn_sql::LoadedCapture>> loaded;
  std::vector<std::unique_ptr<tarn_sql::CaptureRun>> runs;
  std::vector<tarn_sql::NamedRun> named;
  {
    // The inner block ends the progress object's life before any query output is written.
    Progress progress;
    for (std::size_t i = 0; i < arguments.inputs.captures.size(); ++i) {
      const auto& path = arguments.inputs.captures[i];
      progress.step("Reading " + path.string());
      auto capture = tarn_sql::load_capture(path);
      if (!capture) {
        progress.done();
        return failed(capture.error());
      }
      loaded.push_back(std::move(*capture));
      // Uses loaded.back() because the capture was moved out of the result on the line before.
      runs.push_back(std::make_unique<tarn_sql::CaptureRun>(loaded.back()->parts()));
      named.push_back({arguments.names[i], runs.back().get()});
    }
    progress.done();
  }
  auto db = tarn_sql::Database::open(named);
  if (!db) return failed(db.error());
  // The format lookup is dereferenced without a test; this relies on the --format check, which
  // admits only the four listed names.
  const auto writer = tarn_sql::result_writer(*tarn_sql::result_format_named(arguments.format), std::cout);
  const tarn_sql::QueryLimits limits{.timeout = std::chrono::duration<double>(arguments.timeout_s),
                                     .max_rows = arguments.max_rows};
  if (arguments.inputs.query) {
    if (auto done = db->execute(*arguments.inputs.query, *writer, limits); !done) return failed(done.error());
    return 0;
  }
  // Piped or redirected input is not a terminal, so it runs in script mode, without a greeting or
  // prompts.
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  SqlSession session(*db, *writer, limits, terminal ? SqlSession::Mode::Interactive : SqlSession::Mode::Script,
                     std::cout, std::cerr);
  // The greeting goes to stderr, so it does not mix with rows sent to stdout.
  if (terminal) {
    std::cerr << "Tables of " << named.size() << (named.size() == 1 ? " capture" : " captures")
              << " (.tables lists them, .help the commands; end with .quit or Ctrl-D).\n";
  }
  // Ends at the end of input or when the session returns false for a line; both ways lead to
  // finish(), which gives the exit status.
  for (std::string line;;) {
    if (terminal) std::cout << session.prompt() << std::flush;
    if (!std::getline(std::cin, line)) break;
    if (!session.line(line)) break;
  }
  // Ctrl-D leaves the cursor behind the prompt, so a newline is added for the shell.
  if (terminal) std::cout << '\n';
  return session.finish();
}

}  // namespace

void add_sql_command(CLI::App& app, CommandRun& chosen) {
  const auto arguments = std::make_shared<SqlArguments>();
  auto* sql = app.add_subcommand(
      "sql", "Query captures with SQL (SQLite): their steps, metadata and report tables, each capture a schema.");
  sql->add_option("arguments", arguments->arguments,
                  "CAPTURE... [QUERY]: the captures, then the query; the last argument is the query when it is "
                  "not an existing file");
  // Without allow_extra_args(false) a list option would also take the words after its value. In
  // "--as a x.jsonl" only "a" is the name, and x.jsonl is left for the positional arguments.
  sql->add_option("--as", arguments->as,
                  "NAME: the schema of the next capture, in order (default: the capture's folder's name); "
                  "repeatable")
      ->allow_extra_args(false);
  sql->add_option("--format", arguments->format, "text (default, an aligned table), csv, tsv or json")
      ->check(CLI::IsMember({"text", "csv", "tsv", "json"}));
  sql->add_option("--timeout", arguments->timeout_s, "SECONDS a statement may run before it is stopped (default 30)")
      ->check(CLI::PositiveNumber);
  // The lower bound of 1 refuses 0, so 0 cannot be used to mean no limit.
  sql->add_option("--max-rows", arguments->max_rows,
                  "rows a statement may give: past them it stops with an error (default 1000000)")
      ->check(CLI::Range(std::uint64_t{1}, UINT64_MAX));
  sql->add_flag("--schema-doc", arguments->schema_doc,
                "print the tables' columns as Markdown (docs/sql.md's schema) and exit");
  sql->footer(
      "Tables: steps, metadata, summary, tiles, syncs, critical_path, gating_kernels, card_tiles,\n"
      "memory_regions, opportunities and opportunity_tiles (docs/sql.md). Each capture is a schema\n"
      "named by --as or its folder, so one query compares runs; a table named without its schema is\n"
      "the first capture's. A query only reads: writes, ATTACH, PRAGMAs that change anything and\n"
      "load_extension are refused. With no QUERY, queries are read line by line from a terminal\n"
      "(.tables, .schema, .help, .quit), or a script from stdin.\n"
      "\n"
      "Exit status: 0 on success; 1 when a capture cannot be read or a query fails (SQLite's message\n"
      "on stderr), runs past --timeout or gives more than --max-rows rows (the rows before the limit\n"
      "are written); 2 for a usage error.\n"
      "\n"
      "Examples:\n"
      "  tarn sql run/capture.jsonl \"SELECT kernel, sum(cycles) FROM steps GROUP BY kernel\"\n"
      "  tarn sql base/capture.jsonl slow/capture.jsonl --format csv \\\n"
      "      \"SELECT kernel, b.median_cycles, s.median_cycles FROM base.summary b\n"
      "       JOIN slow.summary s USING (kind, operation, kernel)\"\n"
      "  tarn sql run/capture.jsonl                  queries from the terminal");
  // Bad captures or names throw while the line is still being parsed, so they count as usage
  // errors and no capture is loaded.
  sql->callback([arguments, &chosen] {
    if (!arguments->schema_doc) {
      auto inputs = sql_inputs(arguments->arguments);
      if (!inputs) throw CLI::ValidationError("sql", inputs.error().message());
      auto names = schema_names(inputs->captures, arguments->as);
      if (!names) throw CLI::ValidationError("sql", names.error().message());
      // Moved only now, because schema_names() has just read the captures from inputs.
      arguments->inputs = std::move(*inputs);
      arguments->names = std::move(*names);
    }
    chosen = {.out = {}, .run = [arguments] { return run_sql(*arguments); }};
  });
}

}  // namespace tarn_cli
