// `tarn report` of the demo's full card (1472 tiles x 1002 profile steps;
// TARN_BENCH_REPORT_LAYERS sets the layers, default 167) against the same
// reports made in memory by the library, side by side in one run:
//
//   ReportsInMemory          tarn_cli::make_reports on the capture in memory
//   ReportFromCapture/plain  read_capture of capture.jsonl (format version 2,
//                            from the page cache), the layout's steps read
//                            straight into the card, then the same
//                            make_reports, as `tarn report` does
//   ReportFromCapture/zst    the same from capture.jsonl.zst
//
// All go through make_reports, as `tarn report` does. Each runs once, as
// the command does; the captures are written once, with write_capture,
// before the first case. Run with --benchmark_repetitions=3 (and
// --benchmark_enable_random_interleaving=true on a shared machine). Counter
// cpu_s: the process's CPU time, every thread's.
//
// The reports go to a temporary folder. The capture in memory is the one
// the other cases read: read back from capture.jsonl before the in-memory
// case, outside the timing, and dropped before a capture is read, so that
// no two are held at once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "reports.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

namespace fs = std::filesystem;

// The scratch folder, which goes when the process ends (an owner object
// rather than atexit, which would run after the path it reads was destroyed).
struct Scratch {
  fs::path folder = fs::temp_directory_path() / ("tarn-bench-report-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(folder / "reports"); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const fs::path& folder() {
  static const Scratch made;
  return made.folder;
}

fs::path plain_path() { return folder() / "capture.jsonl"; }
fs::path zst_path() { return folder() / "capture.jsonl.zst"; }

// The card made and written once, plain and compressed.
void write_captures() {
  static const bool written = [] {
    std::size_t layers = 167;
    if (const char* text = std::getenv("TARN_BENCH_REPORT_LAYERS")) layers = std::strtoul(text, nullptr, 10);
    auto program = tarn_synthetic_card::synthetic_program(1472, layers);
    auto run = tarn_synthetic_card::simulate_card_run(program);
    const tarn_capture::Capture capture{.graph = std::move(program.graph),
                                        .profile = {.card = std::move(run.card), .layout = std::move(run.layout)},
                                        .clock_hz = 1'330'000'000,
                                        .host_result_path = "host-result.bin",
                                        .host_result = std::move(run.host_result)};
    return tarn_capture::write_capture(plain_path(), capture) && tarn_capture::write_capture(zst_path(), capture);
  }();
  if (!written) std::abort();
}

// The capture in memory, when held: the one the reading cases read.
std::unique_ptr<tarn_capture::Capture>& held() {
  static std::unique_ptr<tarn_capture::Capture> capture;
  return capture;
}

tarn_cli::ReportOptions options() { return {.out = folder() / "reports"}; }

// The CPU time of the whole process, every thread's: a loaded machine
// changes it less than the wall time.
double process_cpu_s() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

void ReportsInMemory(benchmark::State& state) {
  write_captures();
  if (!held()) {
    auto read = tarn_capture::read_capture(plain_path());
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      return;
    }
    held() = std::make_unique<tarn_capture::Capture>(std::move(*read));
  }
  const auto& capture = *held();
  tarn_cli::Progress quiet(false);
  double cpu_s = 0;
  for (auto _ : state) {
    const double cpu = process_cpu_s();
    auto result = tarn_cli::make_reports(capture, options(), quiet);
    cpu_s += process_cpu_s() - cpu;
    if (!result) state.SkipWithError(result.error().message().c_str());
  }
  state.counters["cpu_s"] = cpu_s / static_cast<double>(state.iterations());
}

void ReportFromCapture(benchmark::State& state, bool zst) {
  write_captures();
  held().reset();
  const fs::path path = zst ? zst_path() : plain_path();
  tarn_cli::Progress quiet(false);
  double cpu_s = 0;
  for (auto _ : state) {
    const double cpu = process_cpu_s();
    auto capture = tarn_capture::read_capture(path);
    if (!capture) {
      state.SkipWithError(capture.error().message().c_str());
      continue;
    }
    auto result = tarn_cli::make_reports(*capture, options(), quiet);
    cpu_s += process_cpu_s() - cpu;
    if (!result) state.SkipWithError(result.error().message().c_str());
    // The capture in memory is not given back inside the other benchmark's
    // loop either (and the command leaves that to the process's exit).
    state.PauseTiming();
    capture = tarn::fail("");
    state.ResumeTiming();
  }
  state.counters["cpu_s"] = cpu_s / static_cast<double>(state.iterations());
  state.counters["capture_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
  state.counters["text_MB"] = static_cast<double>(fs::file_size(plain_path())) / 1e6;
}

BENCHMARK(ReportsInMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(ReportFromCapture, plain, false)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(ReportFromCapture, zst, true)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
