// `tarn report CAPTURE --out DIR`: the reports of one run's capture.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "exit_status.hpp"
#include "make_folder.hpp"
#include "print_head.hpp"
#include "progress.hpp"
#include "reports.hpp"
#include "tarn/base/error.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/report/trace_format.hpp"

namespace tarn_cli {
namespace {

namespace fs = std::filesystem;

// Turns one capture into a folder of reports and prints a short digest of them. Parsing fills the
// shared arguments and stores a closure; the closure copies them into report options, reads the
// capture, makes the output folder and hands all of it to make_reports. The list of trace format
// names serves both the help text and the option's check, so the two agree. Errors from the
// reports get the capture's path put in front before they are reported.
struct ReportArguments {
  std::string capture;
  std::string out;
  std::string trace_format{tarn_report::kAutoTraceFormat};
  // Stays unset when --tile is not given, so tile 0 can be told apart from no choice. The type
  // holds numbers up to 65535.
  std::optional<std::uint16_t> tile;
  std::optional<std::uint32_t> runtime_end;
};

// "auto" and every name of tarn_report::kTraceFormatNames, in order.
std::vector<std::string> trace_format_choices() {
  // The automatic choice must stay first: trace_format_names() marks the front element as the
  // default.
  std::vector<std::string> choices{std::string(tarn_report::kAutoTraceFormat)};
  for (const auto& named : tarn_report::kTraceFormatNames) choices.emplace_back(named.name);
  return choices;
}

// "auto (default), json, ... or pftrace.gz".
std::string trace_format_names() {
  const auto choices = trace_format_choices();
  std::string text = choices.front() + " (default)";
  // The last name is joined with " or " and the others with a comma. With three choices, n = 1
  // adds ", " and the second name, and n = 2 adds " or " and the third.
  for (std::size_t n = 1; n < choices.size(); ++n) text += (n + 1 == choices.size() ? " or " : ", ") + choices[n];
  return text;
}

// The run's name on the report page: the capture's file name without its
// format's and compression's extensions, the same for every form of one
// capture.
std::string run_name(const fs::path& capture) {
  std::string name = capture.filename().string();
  // Each suffix is tried once, in this order, so the compression endings must come before the
  // format endings: "run.jsonl.gz" loses ".gz", then ".jsonl", and becomes "run". With ".jsonl"
  // first it would stop at "run.jsonl".
  for (const std::string_view suffix : {".gz", ".zst", ".jsonl", ".json"}) {
    // The strict comparison keeps the name from becoming empty: a file called just ".jsonl" keeps
    // its name.
    if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  return name;
}

// Reading comes first, then the folder, then the reports; the digest is printed only when all
// three have succeeded.
int run_report(const ReportArguments& arguments) {
  const fs::path capture_path = arguments.capture;
  ReportOptions options;
  options.out = arguments.out;
  options.title = run_name(capture_path);
  // When the lookup finds no format of that name, options.trace_format keeps its default.
  if (const auto* named = tarn_report::find_trace_format(arguments.trace_format)) options.trace_format = *named;
  options.tile = arguments.tile;
  options.runtime_end = arguments.runtime_end;

  Progress progress;
  progress.step("Reading " + capture_path.string());
  tarn::Result<ReportResult> result = tarn::fail("");
  try {
    // The layout's steps go straight into the card as they are read.
    const auto capture = tarn_capture::read_capture(capture_path);
    if (!capture) {
      progress.done();
      return failed(capture.error());
    }
    // The folder is made only after the capture has been read, so an unreadable capture does not
    // leave a new empty folder behind from this step.
    if (auto made = make_folder(options.out); !made) return failed(made.error());
    result = make_reports(*capture, options, progress);
  } catch (const tarn::InternalError& error) {
    progress.done();
    std::cerr << "tarn: " << capture_path.string() << ": internal error: " << error.what() << '\n';
    return kExitFailure;
  }
  progress.done();
  if (!result) {
    // The error is rebuilt with the same kind and a longer message, so code that looks at the kind
    // sees no difference.
    return failed(tarn::Error(result.error().kind(), capture_path.string() + ": " + result.error().message()));
  }

  std::cout << "Wrote:\n";
  for (const auto& file : result->files) std::cout << "  " << file.string() << '\n';
  std::cout << "\nTrace: " << result->tracks << " tracks, " << result->slices << " slices, " << result->unplaced_samples
            << " unplaced samples. Open it in https://ui.perfetto.dev.\n";
  std::cout << "Overview: " << (fs::path(arguments.out) / "index.html").string() << " (open it in a browser).\n\n";
  // The busiest kernels; summary.txt has them all.
  print_head(result->summary_table, 16);
  // Where the time went, in a few lines; attribution.txt has the tables.
  const std::string_view attribution = result->attribution_text;
  // Prints up to the first blank line, or the whole text when it has none. The + 1 keeps the
  // newline that ends the last line: in "a\nb\n\nc" the blank line is found at 3, and the first 4
  // characters, "a\nb\n", are printed.
  std::cout << '\n'
            << attribution.substr(0, attribution.find("\n\n") == std::string_view::npos ? attribution.size()
                                                                                        : attribution.find("\n\n") + 1);
  std::cout << '\n' << result->top_opportunity << '\n';
  return 0;
}

}  // namespace

// The argument object is shared with the callback and the run closure, since the options write
// into it after this function has returned.
void add_report_command(CLI::App& app, CommandRun& chosen) {
  const auto arguments = std::make_shared<ReportArguments>();
  auto* report = app.add_subcommand(
      "report", "Write the reports of a capture: the timeline trace, the kernel summary and the memory profile.");
  report
      ->add_option("capture", arguments->capture,
                   "the capture: .jsonl, .jsonl.gz or .jsonl.zst (a version 1 .json, .json.gz or .json.zst too)")
      ->required();
  report->add_option("--out", arguments->out, "folder for the reports (created if missing)")->required();
  // The check takes its names from the same function as the help text, so a format added to the
  // table is both shown and accepted.
  report
      ->add_option("--trace-format", arguments->trace_format,
                   trace_format_names() + "; auto writes JSON for up to " +
                       std::to_string(tarn_report::kBinaryTraceAbove) + " samples and the binary pftrace beyond")
      ->check(CLI::IsMember(trace_format_choices()));
  report->add_option("--tile", arguments->tile, "logical tile whose memory map to draw (default: the busiest)");
  report->add_option("--runtime-end", arguments->runtime_end,
                     "end address of the runtime image, drawn as reserved in the memory maps");
  report->footer(
      "Writes into DIR: trace.json, or trace.pftrace for more than 100000 samples (open either in\n"
      "https://ui.perfetto.dev), summary.txt and summary.csv, attribution.txt, attribution.csv,\n"
      "syncs.csv, critical-path.csv, card-wait.svg, opportunities.csv, opportunity-tiles.csv (what would\n"
      "help most), memory.json, card-tiles.csv, card.svg, tile-N.svg, and index.html, a page that shows\n"
      "the run at a glance and links them all.\n"
      "\n"
      "Example:\n"
      "  tarn report run/capture.jsonl --out reports --tile 17");
  report->callback([arguments, &chosen] {
    chosen = {.out = arguments->out, .run = [arguments] { return run_report(*arguments); }};
  });
}

}  // namespace tarn_cli
