// tarn: analyse a profiled run from its capture.
//
//   tarn demo --out run                      # a synthetic card's capture
//   tarn report run/capture.jsonl --out reports
//
// Exit status: 0 on success, 1 when the input or an operation failed (one
// line on stderr says where and why), 2 for a usage error. A failure's
// status comes from its tarn::ErrorKind: invalid input, out of range, I/O,
// unsupported version and unavailable all exit with 1, as does an internal
// error or running out of memory ("tarn: out of memory while {step}");
// only the command line's own parse errors exit with 2. A command that
// fails leaves its output folder as it found it: no file half-written, and
// none of the files it had finished.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "demo.hpp"
#include "huge_pages.hpp"
#include "progress.hpp"
#include "reports.hpp"
#include "tarn/base/error.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/report/trace_format.hpp"

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Every kind is a failure of the input or of an operation; a kind added
// later must choose here (no default).
int exit_status(tarn::ErrorKind kind) {
  switch (kind) {
    case tarn::ErrorKind::InvalidInput:
    case tarn::ErrorKind::OutOfRange:
    case tarn::ErrorKind::Io:
    case tarn::ErrorKind::UnsupportedVersion:
    case tarn::ErrorKind::Unavailable:
      return kExitFailure;
  }
  return kExitFailure;
}

// The one line a failure gets on stderr, and its exit status.
int failed(const tarn::Error& error) {
  std::cerr << "tarn: " << error.message() << '\n';
  return exit_status(error.kind());
}

tarn::Result<void> make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return tarn::fail(tarn::ErrorKind::Io, "could not create " + folder.string() + ": " + error.message());
  return {};
}

// "auto" and every name of tarn_report::kTraceFormatNames, in order.
std::vector<std::string> trace_format_choices() {
  std::vector<std::string> choices{std::string(tarn_report::kAutoTraceFormat)};
  for (const auto& named : tarn_report::kTraceFormatNames) choices.emplace_back(named.name);
  return choices;
}

// "auto (default), json, ... or pftrace.gz".
std::string trace_format_names() {
  const auto choices = trace_format_choices();
  std::string text = choices.front() + " (default)";
  for (std::size_t n = 1; n < choices.size(); ++n) text += (n + 1 == choices.size() ? " or " : ", ") + choices[n];
  return text;
}

struct ReportArguments {
  std::string capture;
  std::string out;
  std::string trace_format{tarn_report::kAutoTraceFormat};
  std::optional<std::uint16_t> tile;
  std::optional<std::uint32_t> runtime_end;
};

// The run's name on the report page: the capture's file name without its
// format's and compression's extensions, the same for every form of one
// capture.
std::string run_name(const fs::path& capture) {
  std::string name = capture.filename().string();
  for (const std::string_view suffix : {".gz", ".zst", ".jsonl", ".json"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  return name;
}

int run_report(const ReportArguments& arguments) {
  const fs::path capture_path = arguments.capture;
  tarn_cli::ReportOptions options;
  options.out = arguments.out;
  options.title = run_name(capture_path);
  if (const auto* named = tarn_report::find_trace_format(arguments.trace_format)) options.trace_format = *named;
  options.tile = arguments.tile;
  options.runtime_end = arguments.runtime_end;

  tarn_cli::Progress progress;
  progress.step("Reading " + capture_path.string());
  tarn::Result<tarn_cli::ReportResult> result = tarn::fail("");
  try {
    // The layout's steps go straight into the card as they are read.
    const auto capture = tarn_capture::read_capture(capture_path);
    if (!capture) {
      progress.done();
      return failed(capture.error());
    }
    if (auto made = make_folder(options.out); !made) return failed(made.error());
    result = tarn_cli::make_reports(*capture, options, progress);
  } catch (const tarn::InternalError& error) {
    progress.done();
    std::cerr << "tarn: " << capture_path.string() << ": internal error: " << error.what() << '\n';
    return kExitFailure;
  }
  progress.done();
  if (!result) {
    return failed(tarn::Error(result.error().kind(), capture_path.string() + ": " + result.error().message()));
  }

  std::cout << "Wrote:\n";
  for (const auto& file : result->files) std::cout << "  " << file.string() << '\n';
  std::cout << "\nTrace: " << result->tracks << " tracks, " << result->slices << " slices, " << result->unplaced_samples
            << " unplaced samples. Open it in https://ui.perfetto.dev.\n";
  std::cout << "Overview: " << (fs::path(arguments.out) / "index.html").string() << " (open it in a browser).\n\n";
  // The busiest kernels; summary.txt has them all.
  const std::string_view table = result->summary_table;
  std::size_t start = 0;
  for (int line = 0; line < 16 && start < table.size(); ++line) {
    const std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) break;
    std::cout << table.substr(start, end - start + 1);
    start = end + 1;
  }
  if (start < table.size()) std::cout << "...\n";
  // Where the time went, in a few lines; attribution.txt has the tables.
  const std::string_view attribution = result->attribution_text;
  std::cout << '\n' << attribution.substr(0, attribution.find("\n\n") == std::string_view::npos
                                                 ? attribution.size()
                                                 : attribution.find("\n\n") + 1);
  return 0;
}

struct DemoArguments {
  std::string out;
  std::size_t layers = 20;
  std::size_t tiles = 1472;
  std::uint64_t clock_hz = 1'330'000'000;
  std::string compress = "none";
  std::uint64_t seed = tarn_synthetic_card::kRunSeed;
  std::optional<std::uint64_t> imbalance;
};

// "layer 3: tiles 5, 17; layer 9: tile 1000", the first few slowed layers.
std::string slowed_tiles(const tarn_synthetic_card::RunVariation& variation) {
  constexpr std::size_t kShown = 8;
  std::string text;
  for (std::size_t n = 0; n < variation.slowdowns.size() && n < kShown; ++n) {
    const auto& slowdown = variation.slowdowns[n];
    if (n > 0) text += "; ";
    for (const std::size_t layer : slowdown.layers) text += "layer " + std::to_string(layer) + ": ";
    text += slowdown.tiles.size() == 1 ? "tile " : "tiles ";
    for (std::size_t t = 0; t < slowdown.tiles.size(); ++t) {
      text += (t > 0 ? ", " : "") + std::to_string(slowdown.tiles[t]);
    }
  }
  if (variation.slowdowns.size() > kShown) {
    text += "; and " + std::to_string(variation.slowdowns.size() - kShown) + " more layers";
  }
  return text;
}

int run_demo(const DemoArguments& arguments) {
  const fs::path out = arguments.out;
  if (auto made = make_folder(out); !made) return failed(made.error());
  const std::string name = arguments.compress == "gzip"   ? "capture.jsonl.gz"
                           : arguments.compress == "zstd" ? "capture.jsonl.zst"
                                                          : "capture.jsonl";
  tarn_cli::Progress progress;
  tarn_cli::DemoOptions options{.tiles = arguments.tiles, .layers = arguments.layers, .clock_hz = arguments.clock_hz};
  if (arguments.imbalance) {
    options.variation =
        tarn_synthetic_card::imbalance_variation(*arguments.imbalance, arguments.tiles, arguments.layers);
  }
  options.variation.seed = arguments.seed;
  // Made, profiled and written a chunk of tiles at a time: the whole card
  // at once (--layers 1667, 10^4 steps a tile) did not fit in 20 GB.
  tarn::Result<void> written;
  try {
    written = tarn_cli::write_demo_capture(out / name, options, progress);
  } catch (const tarn::InternalError& error) {
    progress.done();
    std::cerr << "tarn: " << (out / name).string() << ": " << error.what() << '\n';
    return kExitFailure;
  }
  progress.done();
  if (!written) return failed(written.error());
  std::cout << "Wrote:\n  " << (out / name).string() << "  the records of the run\n  "
            << (out / "host-result.bin").string() << "  the host result as the device left it\n";
  if (!options.variation.slowdowns.empty()) {
    std::cout << "\nGEMMs " << tarn_synthetic_card::kImbalanceFactor
              << " times as slow, so last at the synchronisation after them: " << slowed_tiles(options.variation)
              << '\n';
  }
  std::cout << "\nNext: tarn report " << (out / name).string() << " --out reports\n";
  return 0;
}

// The files of a folder as they stand, so that those a failed command
// wrote (new, or renamed over an older one) can be told from the rest.
class FolderContents {
 public:
  explicit FolderContents(fs::path folder) : folder_(std::move(folder)) {
    for (fs::path missing = folder_; !missing.empty(); missing = missing.parent_path()) {
      std::error_code error;
      if (fs::exists(missing, error) || error) break;
      made_from_ = missing;
      if (missing == missing.parent_path()) break;
    }
    if (made_from_.empty()) files_ = regular_files();
  }

  // Removes the regular files that were not there, as the same file, when
  // this was made, and the folders made since that are left empty. Best
  // effort: the failure being reported matters more.
  void restore() const noexcept {
    try {
      for (const auto& [name, identity] : regular_files()) {
        const auto before = files_.find(name);
        std::error_code ignored;
        if (before == files_.end() || before->second != identity) fs::remove(folder_ / name, ignored);
      }
      for (fs::path made = folder_; !made_from_.empty(); made = made.parent_path()) {
        std::error_code error;
        if (!fs::is_empty(made, error) || error || !fs::remove(made, error) || made == made_from_) break;
      }
    } catch (...) {
    }
  }

 private:
  using Identity = std::pair<dev_t, ino_t>;

  [[nodiscard]] std::map<std::string, Identity> regular_files() const {
    std::map<std::string, Identity> files;
    std::error_code error;
    for (fs::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
      struct stat info {};
      if (::lstat(entry->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        files.emplace(entry->path().filename().string(), Identity{info.st_dev, info.st_ino});
      }
    }
    return files;
  }

  fs::path folder_;
  fs::path made_from_;  // the outermost of the folders missing, if any
  std::map<std::string, Identity> files_;
};

// "Writing the capture" as it goes after "while": "writing the capture".
std::string step_text() {
  std::string step = tarn_cli::failed_step();
  if (step.empty()) return "starting";
  step[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(step[0])));
  return step;
}

// Runs a command whose files go into `out`. What the command does not turn
// into an error value itself (running out of memory, an internal stop)
// still ends in one line and status 1, and a failure takes back every file
// the command put into `out`.
template <class Command>
int run_command(const fs::path& out, Command&& command) {
  const FolderContents before(out);
  int status = kExitFailure;
  try {
    status = command();
  } catch (const std::bad_alloc&) {
    std::cerr << "tarn: out of memory while " << step_text() << '\n';
  } catch (const std::length_error&) {
    // A list or text asked for more than it can hold: the same shortage.
    std::cerr << "tarn: out of memory while " << step_text() << '\n';
  } catch (const std::exception& error) {
    std::cerr << "tarn: " << step_text() << ": " << error.what() << '\n';
  }
  if (status != 0) before.restore();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  tarn_cli::restart_with_huge_pages(argv);
  CLI::App app{
      "Analyse a profiled run of the card from its capture: the records the runtime saved and the host "
      "result the device left.",
      "tarn"};
  app.set_version_flag("--version", std::string("tarn ") + TARN_VERSION + " (capture format " +
                                        std::to_string(tarn_capture::kFormatVersion) + ")");
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  tarn demo --out run                          write a synthetic card's capture into run/\n"
      "  tarn report run/capture.jsonl --out reports  write its trace, kernel summary and memory maps\n"
      "\n"
      "Run 'tarn COMMAND --help' for a command's options.");

  ReportArguments report_arguments;
  auto* report = app.add_subcommand(
      "report", "Write the reports of a capture: the timeline trace, the kernel summary and the memory profile.");
  report
      ->add_option("capture", report_arguments.capture,
                   "the capture: .jsonl, .jsonl.gz or .jsonl.zst (a version 1 .json, .json.gz or .json.zst too)")
      ->required();
  report->add_option("--out", report_arguments.out, "folder for the reports (created if missing)")->required();
  report
      ->add_option("--trace-format", report_arguments.trace_format,
                   trace_format_names() + "; auto writes JSON for up to " +
                       std::to_string(tarn_report::kBinaryTraceAbove) + " samples and the binary pftrace beyond")
      ->check(CLI::IsMember(trace_format_choices()));
  report->add_option("--tile", report_arguments.tile, "logical tile whose memory map to draw (default: the busiest)");
  report->add_option("--runtime-end", report_arguments.runtime_end,
                     "end address of the runtime image, drawn as reserved in the memory maps");
  report->footer(
      "Writes into DIR: trace.json, or trace.pftrace for more than 100000 samples (open either in\n"
      "https://ui.perfetto.dev), summary.txt and summary.csv, attribution.txt, attribution.csv,\n"
      "syncs.csv, critical-path.csv, card-wait.svg, memory.json, card-tiles.csv, card.svg, tile-N.svg,\n"
      "and index.html, a page that shows the run at a glance and links them all.\n"
      "\n"
      "Example:\n"
      "  tarn report run/capture.jsonl --out reports --tile 17");

  DemoArguments demo_arguments;
  auto* demo = app.add_subcommand(
      "demo", "Write the capture of a synthetic card-scale run: layers of exchanges, GEMMs and GeLUs on every tile.");
  demo->add_option("--out", demo_arguments.out, "folder for the capture (created if missing)")->required();
  demo->add_option("--layers", demo_arguments.layers, "layers, each six profile steps per tile (default 20)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{10000}));
  demo->add_option("--tiles", demo_arguments.tiles, "tiles of the card to use (default 1472)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1472}));
  demo->add_option("--clock", demo_arguments.clock_hz, "clock of the cycle counters in Hz (default 1330000000)")
      ->check(CLI::Validator(
          // The conversion would wrap a negative number into range.
          [](const std::string& text) {
            return text.starts_with('-') ? std::string("must be positive") : std::string();
          },
          "POSITIVE"))
      ->check(CLI::Range(std::uint64_t{1}, UINT64_MAX));
  demo->add_option("--compress", demo_arguments.compress, "none (default), gzip or zstd")
      ->check(CLI::IsMember({"none", "gzip", "zstd"}));
  // The conversion would wrap a negative number into range.
  const CLI::Validator not_negative(
      [](const std::string& text) {
        return text.starts_with('-') ? std::string("must not be negative") : std::string();
      },
      "");
  demo->add_option("--seed", demo_arguments.seed, "seed of the run's random step times (default 2024)")
      ->check(not_negative);
  demo->add_option("--imbalance", demo_arguments.imbalance,
                   "in about one layer in four, make one to three tiles' GEMMs " +
                       std::to_string(tarn_synthetic_card::kImbalanceFactor) +
                       " times as slow, all chosen from this seed")
      ->check(not_negative);
  demo->footer(
      "Writes DIR/capture.jsonl (or .jsonl.gz, .jsonl.zst) and DIR/host-result.bin. The same options\n"
      "write the same bytes; --seed changes the step times, and --imbalance SEED slows known tiles,\n"
      "which then reach the synchronisation after their GEMM last (the command lists them).\n"
      "\n"
      "Examples:\n"
      "  tarn demo --out run --layers 167   a full card: 1472 tiles x 1002 profile steps\n"
      "  tarn demo --out run --imbalance 7  a few slow GEMMs on tiles chosen from seed 7");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "tarn: " << e.what() << " (see tarn --help)\n";
    return kExitUsage;
  }
  if (report->parsed()) return run_command(report_arguments.out, [&] { return run_report(report_arguments); });
  return run_command(demo_arguments.out, [&] { return run_demo(demo_arguments); });
}
