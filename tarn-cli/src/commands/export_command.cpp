// `tarn export CAPTURE --out FILE`: a capture's tables as an SQLite file
// (tarn-sql), for tools that read SQLite.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "commands.hpp"
#include "exit_status.hpp"
#include "progress.hpp"
#include "tarn/sql/capture_run.hpp"
#include "tarn/sql/export.hpp"

namespace tarn_cli {
namespace {

namespace fs = std::filesystem;

// Writes a capture's tables into an SQLite file and reports its size. Parsing only fills the
// shared arguments and stores a closure; the closure loads the capture, wraps its parts in a run,
// exports that and prints the totals with a query to try next. A failed load or export ends in
// failed(), whose return value becomes the exit status.
struct ExportArguments {
  std::string capture;
  std::string out;
};

int run_export(const ExportArguments& arguments) {
  Progress progress;
  progress.step("Reading " + arguments.capture);
  auto loaded = tarn_sql::load_capture(arguments.capture);
  if (!loaded) {
    // Progress ends before the error is reported, as it does after the export below.
    progress.done();
    return failed(loaded.error());
  }
  // The run is built from the loaded capture's parts; loaded is declared first, so it is destroyed
  // after the run.
  tarn_sql::CaptureRun run((*loaded)->parts());
  progress.step("Writing " + arguments.out);
  const auto written = tarn_sql::export_capture(run, arguments.out);
  progress.done();
  if (!written) return failed(written.error());
  // A capture without steps shows 0.0 bytes a step instead of dividing by zero. With 3,000,000
  // bytes and 200,000 steps the line reads "3.0 MB, 15.0 bytes a step"; a MB here is a million
  // bytes.
  const double per_step =
      written->steps == 0 ? 0.0 : static_cast<double>(written->bytes) / static_cast<double>(written->steps);
  char size[64];
  std::snprintf(size, sizeof size, "%.1f MB, %.1f bytes a step", static_cast<double>(written->bytes) / 1e6, per_step);
  std::cout << "Wrote " << arguments.out << ": " << written->steps << " steps and " << written->report_rows
            << " rows of report tables (" << size << ").\n"
            << "\nNext: sqlite3 " << arguments.out << " \"SELECT kernel, sum(cycles) FROM steps GROUP BY kernel\"\n";
  return 0;
}

}  // namespace

// The arguments are shared because the options keep references to their fields after this function
// has returned, and the run closure reads them later.
void add_export_command(CLI::App& app, CommandRun& chosen) {
  const auto arguments = std::make_shared<ExportArguments>();
  auto* exported = app.add_subcommand(
      "export", "Write a capture's tables as an SQLite file: its steps, metadata and report tables.");
  exported->add_option("capture", arguments->capture, "the capture: .jsonl, .jsonl.gz or .jsonl.zst")->required();
  exported->add_option("--out", arguments->out, "FILE: the SQLite file to write (its folder must exist)")->required();
  exported->footer(
      "Writes FILE with the tables tarn sql reads (docs/sql.md): the report tables as tables, the\n"
      "steps and their metadata stored compactly with the views steps and metadata over them, and\n"
      "indexes on tile, kernel and (phase, epoch). The file appears only once complete; a failed\n"
      "export leaves nothing.\n"
      "\n"
      "Exit status: 0 on success, 1 when the capture cannot be read or the file cannot be written,\n"
      "2 for a usage error.\n"
      "\n"
      "Example:\n"
      "  tarn export run/capture.jsonl --out run.sqlite && sqlite3 run.sqlite .tables");
  exported->callback([arguments, &chosen] {
    // The export takes back its own file: no folder to restore.
    chosen = {.out = {}, .run = [arguments] { return run_export(*arguments); }};
  });
}

}  // namespace tarn_cli
