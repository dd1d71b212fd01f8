// `tarn report` of the demo's full card (1472 tiles x 1002 profile steps;
// TARN_BENCH_REPORT_LAYERS sets the layers, default 167) against the same
// reports made in memory by the library, side by side in one run:
//
//   ReportsInMemory     tarn_cli::make_reports on the capture in memory
//   ReportFromCapture   read_capture of the written capture (page cache),
//                       the layout's steps read straight into the card,
//                       then the same make_reports, as `tarn report` does
//
// Both go through make_reports, as `tarn report` does. Each runs once, as
// the command does; the capture in memory was made before the timing.
//
// The reports go to a temporary folder. The capture in memory is dropped
// before the capture is read, so that the two never need memory at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "reports.hpp"
#include "synthetic_card.hpp"
#include "tarn/capture/capture.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path path = [] {
    auto made = fs::temp_directory_path() / ("tarn-bench-report-" + std::to_string(::getpid()));
    fs::create_directories(made / "reports");
    std::atexit([] { fs::remove_all(folder()); });
    return made;
  }();
  return path;
}

std::unique_ptr<tarn_capture::Capture>& card() {
  static std::unique_ptr<tarn_capture::Capture> capture = [] {
    std::size_t layers = 167;
    if (const char* text = std::getenv("TARN_BENCH_REPORT_LAYERS")) layers = std::strtoul(text, nullptr, 10);
    auto program = tarn_synthetic_card::synthetic_program(1472, layers);
    auto run = tarn_synthetic_card::simulate_profiled_run(program);
    // The card a capture of these records reads back as.
    auto made = std::make_unique<tarn_capture::Capture>(
        tarn_capture::Capture{.graph = std::move(program.graph),
                              .profile = tarn_runtime::card_profile_of(run.layout),
                              .clock_hz = 1'330'000'000,
                              .host_result_path = "host-result.bin",
                              .host_result = std::move(run.host_result)});
    if (!tarn_capture::write_capture(folder() / "capture.json", *made)) std::abort();
    return made;
  }();
  return capture;
}

tarn_cli::ReportOptions options() { return {.out = folder() / "reports"}; }

void ReportsInMemory(benchmark::State& state) {
  const auto& capture = *card();
  tarn_cli::Progress quiet(false);
  for (auto _ : state) {
    auto result = tarn_cli::make_reports(capture, options(), quiet);
    if (!result) state.SkipWithError(result.error().message().c_str());
  }
  card().reset();
}

void ReportFromCapture(benchmark::State& state) {
  tarn_cli::Progress quiet(false);
  for (auto _ : state) {
    auto capture = tarn_capture::read_capture(folder() / "capture.json");
    if (!capture) {
      state.SkipWithError(capture.error().message().c_str());
      continue;
    }
    auto result = tarn_cli::make_reports(*capture, options(), quiet);
    if (!result) state.SkipWithError(result.error().message().c_str());
    // The capture in memory is not given back inside the other benchmark's
    // loop either (and the command leaves that to the process's exit).
    state.PauseTiming();
    capture = tarn::fail("");
    state.ResumeTiming();
  }
  state.counters["capture_MB"] = static_cast<double>(fs::file_size(folder() / "capture.json")) / 1e6;
}

BENCHMARK(ReportsInMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(ReportFromCapture)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
