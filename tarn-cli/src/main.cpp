// tarn: analyse a profiled run from its capture.
//
//   tarn demo --out run                      # a synthetic card's capture
//   tarn report run/capture.jsonl --out reports
//   tarn demo --out slow --slow gemm_f32_accumulate:2@5,17
//   tarn diff run/capture.jsonl slow/capture.jsonl --out diff
//
// Exit status: 0 on success, 1 when the input or an operation failed (one
// line on stderr says where and why), 2 for a usage error, and 3 when
// `tarn diff` flagged a regression (its files are written all the same). A failure's
// status comes from its tarn::ErrorKind: invalid input, out of range, I/O,
// unsupported version and unavailable all exit with 1, as does an internal
// error or running out of memory ("tarn: out of memory while {step}");
// only the command line's own parse errors exit with 2. A command that
// fails leaves its output folder as it found it: no file half-written, and
// none of the files it had finished.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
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
#include "diff.hpp"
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
constexpr int kExitRegression = 3;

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
  std::cout << '\n'
            << attribution.substr(0, attribution.find("\n\n") == std::string_view::npos ? attribution.size()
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
  std::vector<std::string> slow;  // KERNEL:FACTOR[@TILES], checked by tarn_cli::parse_slowdown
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

// check_variation's message with its "slowdown N" named as the option that
// asked for it: "--slow gemm_f32_accumulate:2@5" or "--imbalance 7 (layer 3)".
std::string name_slowdowns(const std::string& message, const DemoArguments& arguments,
                           const tarn_synthetic_card::RunVariation& variation, std::size_t imbalanced) {
  const auto name = [&](std::string_view digits) -> std::optional<std::string> {
    std::size_t n = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || parsed.ec != std::errc() || n >= variation.slowdowns.size()) return std::nullopt;
    if (n >= imbalanced) return "--slow " + arguments.slow[n - imbalanced];
    std::string text = "--imbalance " + std::to_string(arguments.imbalance.value_or(0));
    for (const std::size_t layer : variation.slowdowns[n].layers) text += " (layer " + std::to_string(layer) + ")";
    return text;
  };
  const auto digits_at = [&](std::size_t from) {
    std::size_t end = from;
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end])) != 0) ++end;
    return std::string_view(message).substr(from, end - from);
  };
  if (message.starts_with("slowdowns ")) {
    const auto first = digits_at(10);
    const std::size_t and_at = 10 + first.size();
    if (message.compare(and_at, 5, " and ") == 0) {
      const auto second = digits_at(and_at + 5);
      const auto a = name(first);
      const auto b = name(second);
      if (a && b) return *a + " and " + *b + message.substr(and_at + 5 + second.size());
    }
  } else if (message.starts_with("slowdown ")) {
    const auto number = digits_at(9);
    if (const auto named = name(number)) return *named + message.substr(9 + number.size());
  }
  return message;
}

int run_demo(const DemoArguments& arguments) {
  const fs::path out = arguments.out;
  tarn_cli::DemoOptions options{.tiles = arguments.tiles, .layers = arguments.layers, .clock_hz = arguments.clock_hz};
  if (arguments.imbalance) {
    options.variation =
        tarn_synthetic_card::imbalance_variation(*arguments.imbalance, arguments.tiles, arguments.layers);
  }
  options.variation.seed = arguments.seed;
  const std::size_t imbalanced = options.variation.slowdowns.size();
  for (const auto& text : arguments.slow) {
    // The option's check parsed it already.
    auto slowdown = tarn_cli::parse_slowdown(text);
    if (!slowdown) return failed(slowdown.error());
    options.variation.slowdowns.push_back(std::move(*slowdown));
  }
  // Refused before anything is made, in the options' own words.
  if (auto checked = tarn_synthetic_card::check_variation(options.variation, arguments.tiles, arguments.layers);
      !checked) {
    return failed(tarn::Error(checked.error().kind(),
                              name_slowdowns(checked.error().message(), arguments, options.variation, imbalanced)));
  }

  if (auto made = make_folder(out); !made) return failed(made.error());
  const std::string name = arguments.compress == "gzip"   ? "capture.jsonl.gz"
                           : arguments.compress == "zstd" ? "capture.jsonl.zst"
                                                          : "capture.jsonl";
  tarn_cli::Progress progress;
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
  if (imbalanced > 0) {
    tarn_synthetic_card::RunVariation imbalance = options.variation;
    imbalance.slowdowns.resize(imbalanced);
    std::cout << "\nGEMMs " << tarn_synthetic_card::kImbalanceFactor
              << " times as slow, so last at the synchronisation after them: " << slowed_tiles(imbalance) << '\n';
  }
  if (!arguments.slow.empty()) {
    std::cout << "\nSlowed in every layer:";
    for (const auto& text : arguments.slow) std::cout << ' ' << text;
    std::cout << '\n';
  }
  std::cout << "\nNext: tarn report " << (out / name).string() << " --out reports\n";
  return 0;
}

struct DiffArguments {
  std::vector<std::string> runs;  // BASE NEW
  std::vector<std::string> base;
  std::vector<std::string> next;
  std::string out;
  double threshold_percent = 10;
  std::uint64_t min_cycles = 1000;
};

// The first lines of diff.txt; the file has them all.
void print_head(std::string_view text, int lines) {
  std::size_t start = 0;
  for (int line = 0; line < lines && start < text.size(); ++line) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    std::cout << text.substr(start, end - start + 1);
    start = end + 1;
  }
  if (start < text.size()) std::cout << "...\n";
}

int run_diff(const DiffArguments& arguments) {
  tarn_cli::DiffRequest request{
      .out = arguments.out, .threshold_percent = arguments.threshold_percent, .min_cycles = arguments.min_cycles};
  const auto& base = arguments.runs.empty() ? arguments.base : std::vector<std::string>{arguments.runs[0]};
  const auto& next = arguments.runs.empty() ? arguments.next : std::vector<std::string>{arguments.runs[1]};
  request.base.assign(base.begin(), base.end());
  request.next.assign(next.begin(), next.end());

  tarn_cli::Progress progress;
  tarn::Result<tarn_cli::DiffResult> result = tarn::fail("");
  try {
    result = tarn_cli::make_diff(request, progress);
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
  print_head(result->text, 16);
  if (result->regressions == 0) return 0;
  std::cerr << "tarn: regression: " << result->regression_line << " ("
            << (fs::path(arguments.out) / "diff.txt").string() << ")\n";
  return kExitRegression;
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
  // A regression found is a result: its files stay.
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
  if (status != 0 && status != kExitRegression) before.restore();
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
      "  tarn diff run/capture.jsonl slow/capture.jsonl --out diff\n"
      "                                               compare two runs: what got slower, and where\n"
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
  demo->add_option("--slow", demo_arguments.slow,
                   "KERNEL:FACTOR[@TILES]: make a kernel (" + std::string(tarn_synthetic_card::kGemmKernel) + " or " +
                       std::string(tarn_synthetic_card::kGeluKernel) +
                       ") FACTOR times as slow (a decimal from 1 to 64) on the listed logical tiles (5,17,100-103; "
                       "every tile without @), in every layer; repeatable")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](const std::string& text) {
            const auto parsed = tarn_cli::parse_slowdown(text);
            return parsed ? std::string() : parsed.error().message();
          },
          "KERNEL:FACTOR[@TILES]"));
  demo->footer(
      "Writes DIR/capture.jsonl (or .jsonl.gz, .jsonl.zst) and DIR/host-result.bin. The same options\n"
      "write the same bytes; --seed changes the step times, --imbalance SEED slows known tiles,\n"
      "which then reach the synchronisation after their GEMM last (the command lists them), and\n"
      "--slow slows a kernel on tiles you choose.\n"
      "\n"
      "Examples:\n"
      "  tarn demo --out run --layers 167   a full card: 1472 tiles x 1002 profile steps\n"
      "  tarn demo --out run --imbalance 7  a few slow GEMMs on tiles chosen from seed 7\n"
      "  tarn demo --out slow --slow gemm_f32_accumulate:2@5,17 --slow gelu_c16_to_a8:1.25\n"
      "                                     GEMMs twice as slow on tiles 5 and 17, GeLUs 1.25 times everywhere");

  DiffArguments diff_arguments;
  auto* diff = app.add_subcommand(
      "diff",
      "Compare a new run with a base run (or repeats of each): the kernels that got slower or faster, and on "
      "which tiles.");
  diff->add_option("runs", diff_arguments.runs, "BASE NEW: the captures of the base run and of the new run")
      ->expected(0, 2);
  diff->add_option("--base", diff_arguments.base, "the base run's captures, repeats of one program (instead of BASE)");
  diff->add_option("--new", diff_arguments.next, "the new run's captures, repeats of one program (instead of NEW)");
  diff->add_option("--out", diff_arguments.out, "folder for the comparison (created if missing)")->required();
  diff->add_option("--threshold", diff_arguments.threshold_percent,
                   "percent of the base figure a change must exceed to be flagged (default 10)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            double value = 0;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
            const bool number = parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
            return number && std::isfinite(value) && value >= 0 ? std::string()
                                                                : std::string("must be a percentage of 0 or more");
          },
          "PCT"));
  diff->add_option("--min-cycles", diff_arguments.min_cycles,
                   "cycles a change must exceed to be flagged (default 1000)")
      ->check(not_negative);
  diff->callback([&] {
    const bool pair = !diff_arguments.runs.empty();
    const bool repeats = !diff_arguments.base.empty() || !diff_arguments.next.empty();
    if (pair && repeats) throw CLI::ValidationError("diff", "give BASE NEW or --base and --new, not both");
    if (pair && diff_arguments.runs.size() != 2) throw CLI::ValidationError("diff", "BASE without NEW");
    if (!pair && diff_arguments.base.empty())
      throw CLI::ValidationError("diff", "no base run: give BASE NEW or --base");
    if (!pair && diff_arguments.next.empty()) throw CLI::ValidationError("diff", "no new run: give BASE NEW or --new");
  });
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
  if (diff->parsed()) return run_command(diff_arguments.out, [&] { return run_diff(diff_arguments); });
  return run_command(demo_arguments.out, [&] { return run_demo(demo_arguments); });
}
