// tarn-report-demo: builds a synthetic card-scale program, profiles every
// tile on the card path on all cores, simulates the counter values of a run and decodes them, takes the
// allocator's memory profile, and writes every report that tarn-report
// makes, so that a new user sees each output in one run.
//
//   tarn-report-demo [--out DIR] [--layers N] [--clock HZ] [--gzip] [--trace NAME]
//
// Writes into DIR (default tarn-report-demo-output): the trace (trace.json,
// trace.json.gz with --gzip, or any NAME: one ending in .pftrace is the
// binary trace), summary.txt, summary.csv, memory.json, card.svg,
// card-tiles.csv and tile-{n}.svg for the card's peak tile.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "synthetic_card.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/report/memory_json.hpp"
#include "tarn/report/memory_svg.hpp"
#include "tarn/report/memory_usage.hpp"
#include "tarn/report/output_file.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/runtime/card_profile.hpp"
#include "tarn/runtime/memory_profile.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path out = "tarn-report-demo-output";
  std::size_t layers = 20;
  std::uint64_t clock_hz = 1'330'000'000;
  bool gzip = false;
  std::string trace;  // file name of the trace; empty: trace.json
};

constexpr std::string_view kUsage =
    "usage: tarn-report-demo [--out DIR] [--layers N] [--clock HZ] [--gzip] [--trace NAME]\n"
    "  --out DIR    folder for the reports (created if missing; default tarn-report-demo-output)\n"
    "  --layers N   layers of the synthetic program, 1 to 10000 (default 20); each gives\n"
    "               every tile six profile steps (--layers 167 makes 1002)\n"
    "  --clock HZ   clock of the cycle counters, at least 1 (default 1330000000)\n"
    "  --gzip       write the trace as trace.json.gz\n"
    "  --trace NAME file name of the trace in DIR: .json (small runs) or .pftrace, the\n"
    "               compact binary trace for a whole card; .gz compresses either\n";

template <class T>
std::optional<T> parse_number(std::string_view text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<Options> parse_options(std::span<char*> arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view flag = arguments[i];
    const bool has_value = i + 1 < arguments.size();
    if (flag == "--gzip") {
      options.gzip = true;
    } else if (flag == "--trace" && has_value) {
      // A plain file name: the trace always lands in the output folder.
      options.trace = arguments[++i];
      const fs::path name(options.trace);
      if (options.trace.empty() || name.filename() != name || name == "." || name == "..") return std::nullopt;
    } else if (flag == "--out" && has_value) {
      options.out = arguments[++i];
    } else if (flag == "--layers" && has_value) {
      const auto layers = parse_number<std::size_t>(arguments[++i], 1, 10000);
      if (!layers) return std::nullopt;
      options.layers = *layers;
    } else if (flag == "--clock" && has_value) {
      const auto clock = parse_number<std::uint64_t>(arguments[++i], 1, UINT64_MAX);
      if (!clock) return std::nullopt;
      options.clock_hz = *clock;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Writes one file through `write`, which gets the open stream.
template <class Write>
bool write_file(const fs::path& path, Write&& write) {
  auto file = tarn_report::OutputFile::open(path);
  if (!file) {
    std::cerr << "tarn-report-demo: " << file.error().message() << '\n';
    return false;
  }
  const tarn::Result<void> written = write(file->stream());
  const auto closed = file->close();
  const auto& failure = !written ? written : closed;
  if (!failure) {
    std::cerr << "tarn-report-demo: " << failure.error().message() << '\n';
    return false;
  }
  std::cout << "  " << path.string() << '\n';
  return true;
}

bool write_text(const fs::path& path, const std::string& text) {
  return write_file(path, [&](std::ostream& out) -> tarn::Result<void> {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return {};
  });
}

int run(const Options& options) {
  std::error_code error;
  fs::create_directories(options.out, error);
  if (error) {
    std::cerr << "tarn-report-demo: could not create " << options.out.string() << ": " << error.message() << '\n';
    return 1;
  }

  std::cout << "Building a synthetic program of " << options.layers << " layers on 1472 tiles...\n";
  const auto program = tarn_report_demo::synthetic_program(1472, options.layers);
  std::cout << "Profiling every tile on all cores, simulating a run and decoding the counters...\n";
  const auto run = tarn_report_demo::simulate_card_run(program);
  const auto samples =
      tarn_runtime::decode_card(run.card, run.layout, std::as_bytes(std::span(run.host_result)), options.clock_hz);
  if (!samples) {
    std::cerr << "tarn-report-demo: " << samples.error().message() << '\n';
    return 1;
  }
  const auto memory = tarn_runtime::allocator_memory_profile(program.graph);
  if (!memory) {
    std::cerr << "tarn-report-demo: " << memory.error().message() << '\n';
    return 1;
  }
  const tarn_report::MemoryMapOptions map_options{.runtime_end = tarn_report_demo::kRuntimeEnd};

  std::cout << "Writing:\n";
  tarn_report::TraceSummary trace{};
  const fs::path trace_path = options.out / (!options.trace.empty() ? options.trace
                                             : options.gzip         ? "trace.json.gz"
                                                                    : "trace.json");
  bool ok = write_file(trace_path, [&](std::ostream& out) -> tarn::Result<void> {
    // Straight from the card's compact profile: no report is made for it.
    tarn_report::CardTraceSource source(run.card, run.layout, *samples);
    auto written = tarn_report::write_trace(source, out, tarn_report::trace_format_for(trace_path));
    if (!written) return std::unexpected(written.error());
    trace = *written;
    return {};
  });

  const auto summary = tarn_report::summarize_profile(run.card, *samples);
  if (!summary) {
    std::cerr << "tarn-report-demo: " << summary.error().message() << '\n';
    return 1;
  }
  const std::string table = tarn_report::summary_table(*summary);
  ok = write_text(options.out / "summary.txt", table) && ok;
  ok = write_text(options.out / "summary.csv", tarn_report::summary_csv(*summary)) && ok;

  ok = write_file(options.out / "memory.json",
                  [&](std::ostream& out) { return tarn_report::write_memory_json(*memory, out); }) &&
       ok;
  const auto usage = tarn_report::memory_usage(*memory, map_options);
  ok = write_text(options.out / "card.svg", tarn_report::card_memory_svg(*memory, map_options)) && ok;
  ok = write_text(options.out / "card-tiles.csv", tarn_report::memory_usage_csv(usage)) && ok;
  if (const auto peak = tarn_report::peak_tile(usage)) {
    const auto tile = usage[*peak].logical_tile;
    const auto svg = tarn_report::tile_memory_svg(*memory, tile, map_options);
    if (!svg) {
      std::cerr << "tarn-report-demo: " << svg.error().message() << '\n';
      return 1;
    }
    ok = write_text(options.out / ("tile-" + std::to_string(tile) + ".svg"), *svg) && ok;
  }
  if (!ok) return 1;

  std::cout << "\nTrace: " << trace.tracks << " tracks, " << trace.slices << " slices, " << trace.unplaced_samples
            << " unplaced samples. Open it in https://ui.perfetto.dev or chrome://tracing.\n\n";
  // The busiest groups; summary.txt has them all.
  std::size_t shown = 0;
  std::size_t start = 0;
  while (start < table.size() && shown < 2 + 2 + 12) {
    const std::size_t end = table.find('\n', start);
    if (end == std::string::npos) break;
    std::cout << std::string_view(table).substr(start, end - start + 1);
    start = end + 1;
    ++shown;
  }
  if (start < table.size()) std::cout << "...\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(std::span<char*>(argv, static_cast<std::size_t>(argc)).subspan(1));
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  return run(*options);
}
