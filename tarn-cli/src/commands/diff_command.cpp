// `tarn diff BASE NEW --out DIR`: what changed between two runs (or
// repeats of each), and on which tiles.
#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "diff.hpp"
#include "exit_status.hpp"
#include "option_checks.hpp"
#include "print_head.hpp"
#include "progress.hpp"
#include "tarn/base/error.hpp"

namespace tarn_cli {
namespace {

namespace fs = std::filesystem;

// Compares a new run with a base run and turns the outcome into an exit status. The options are
// parsed into one shared argument object, a callback checks how they combine and stores the work
// as a closure, and that closure builds a request, calls make_diff and prints what was written.
// The work relies on the callback's checks: it indexes the two positional captures without testing
// their count again. A regression gets its own status, after the files have been listed.
struct DiffArguments {
  std::vector<std::string> runs;  // BASE NEW
  std::vector<std::string> base;
  std::vector<std::string> next;
  std::string out;
  double threshold_percent = 10;
  std::uint64_t min_cycles = 1000;
};

// Gives the command's exit status: 0, kExitRegression, kExitFailure for an internal error, or what
// failed() returns for an error in the result.
int run_diff(const DiffArguments& arguments) {
  DiffRequest request{
      .out = arguments.out, .threshold_percent = arguments.threshold_percent, .min_cycles = arguments.min_cycles};
  // Two positional captures become a list of one for each side, so the request has the same shape
  // in both forms. The conditional yields a temporary vector, which the const reference keeps
  // alive until the function ends.
  const auto& base = arguments.runs.empty() ? arguments.base : std::vector<std::string>{arguments.runs[0]};
  const auto& next = arguments.runs.empty() ? arguments.next : std::vector<std::string>{arguments.runs[1]};
  request.base.assign(base.begin(), base.end());
  request.next.assign(next.begin(), next.end());

  Progress progress;
  // The result is read after the try block, so it is declared before it; this empty failure is
  // overwritten once make_diff returns.
  tarn::Result<DiffResult> result = tarn::fail("");
  try {
    result = make_diff(request, progress);
  } catch (const tarn::InternalError& error) {
    progress.done();
    std::cerr << "tarn: internal error: " << error.what() << '\n';
    return kExitFailure;
  }
  progress.done();
  if (!result) return failed(result.error());

  std::cout << "Wrote:\n";
  for (const auto& file : result->files) std::cout << "  " << file.string() << '\n';
  std::cout << "\nOverview: " << (fs::path(arguments.out) / "diff.html").string() << " (open it in a browser).\n\n";
  // The first lines of diff.txt; the file has them all.
  print_head(result->text, 16);
  // By now the file list and the head of the text are on stdout; the regression line goes to
  // stderr, so redirecting stdout does not hide it.
  if (result->regressions == 0) return 0;
  std::cerr << "tarn: regression: " << result->regression_line << " ("
            << (fs::path(arguments.out) / "diff.txt").string() << ")\n";
  return kExitRegression;
}

}  // namespace

// The options write into the fields by reference, so the object must outlive this function. The
// callback holds one share of it and the stored run closure another.
void add_diff_command(CLI::App& app, CommandRun& chosen) {
  const auto arguments = std::make_shared<DiffArguments>();
  auto* diff = app.add_subcommand(
      "diff",
      "Compare a new run with a base run (or repeats of each): the kernels that got slower or faster, and on "
      "which tiles.");
  // A single path is let through here so that the callback can answer it with "BASE without NEW".
  diff->add_option("runs", arguments->runs, "BASE NEW: the captures of the base run and of the new run")
      ->expected(0, 2);
  diff->add_option("--base", arguments->base, "the base run's captures, repeats of one program (instead of BASE)");
  diff->add_option("--new", arguments->next, "the new run's captures, repeats of one program (instead of NEW)");
  diff->add_option("--out", arguments->out, "folder for the comparison (created if missing)")->required();
  diff->add_option("--threshold", arguments->threshold_percent,
                   "percent of the base figure a change must exceed to be flagged (default 10)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            double value = 0;
            // The whole text must be a number: "10%" stops at the percent sign and is refused.
            // from_chars also reads "inf" and "nan", hence the isfinite test. An empty string
            // returned means the value is accepted.
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
            const bool number = parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
            return number && std::isfinite(value) && value >= 0 ? std::string()
                                                                : std::string("must be a percentage of 0 or more");
          },
          "PCT"));
  diff->add_option("--min-cycles", arguments->min_cycles, "cycles a change must exceed to be flagged (default 1000)")
      ->check(not_negative());
  diff->footer(
      "Writes into DIR: diff.txt (for a terminal), diff.csv (a row per kernel), diff.json (the whole\n"
      "comparison, docs/diff-format.md), diff-card.svg (each tile's change of span) and diff.html, a\n"
      "page that shows it all. A change is flagged when it is larger than --threshold percent of the\n"
      "base figure, than --min-cycles, and than the spread of the base runs' repeats.\n"
      "\n"
      "Exit status: 0 when no kernel got slower, 3 when one did (its files are written all the same),\n"
      "1 when a capture cannot be read or the runs cannot be compared, 2 for a usage error.\n"
      "\n"
      "Examples:\n"
      "  tarn diff base/capture.jsonl new/capture.jsonl --out diff\n"
      "  tarn diff --base a1/capture.jsonl a2/capture.jsonl a3/capture.jsonl \\\n"
      "            --new b1/capture.jsonl b2/capture.jsonl --out diff --threshold 5");
  // Runs once the options are filled. BASE NEW and the --base/--new form exclude each other, and
  // either must name both sides: --base a1 alone ends in "no new run".
  diff->callback([arguments, &chosen] {
    const bool pair = !arguments->runs.empty();
    const bool repeats = !arguments->base.empty() || !arguments->next.empty();
    if (pair && repeats) throw CLI::ValidationError("diff", "give BASE NEW or --base and --new, not both");
    if (pair && arguments->runs.size() != 2) throw CLI::ValidationError("diff", "BASE without NEW");
    if (!pair && arguments->base.empty()) throw CLI::ValidationError("diff", "no base run: give BASE NEW or --base");
    if (!pair && arguments->next.empty()) throw CLI::ValidationError("diff", "no new run: give BASE NEW or --new");
    chosen = {.out = arguments->out, .run = [arguments] { return run_diff(*arguments); }};
  });
}

}  // namespace tarn_cli
