// SQL over the demo's full card (1472 tiles x 1002 profile steps, 1.47 M
// steps; TARN_BENCH_SQL_LAYERS sets the layers, default 167), each case
// against the capture's read, side by side in one run:
//
//   ReadCapture     load_capture: read_capture of capture.jsonl (from the
//                   page cache) and decode_card, what `tarn sql` does first
//   GroupByKernel   SELECT kernel, sum(cycles) FROM steps GROUP BY kernel,
//                   on the capture read: a new CaptureRun and Database, the
//                   query, its rows
//   SyncJoin        the steps of kind Synchronization joined to syncs on
//                   (phase, epoch) and to tiles on tile, grouped by tile: the
//                   attribution is made inside (the query names its tables)
//   Export          export_capture into a scratch file, every analysis
//                   made inside
//
// Targets: GroupByKernel <= 0.5x ReadCapture, SyncJoin <= 1x, Export <= 2x
// at <= 64 bytes a step (counter bytes_per_step), and the queries' heap
// beyond the card, its samples and the graph <= 16 bytes a step (counter
// heap_bytes_per_step: the peak of every allocation, SQLite's included,
// during the case, above what was in use before it). Each case runs once,
// as the command does; run with --benchmark_repetitions=3 (and
// --benchmark_enable_random_interleaving=true on a shared machine). The
// capture is written once, before the first case; the queries' cases share
// one capture read outside their timing, dropped before the read is timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "heap_accounting.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/sql/capture_run.hpp"
#include "tarn/sql/database.hpp"
#include "tarn/sql/export.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path folder = fs::temp_directory_path() / ("tarn-bench-sql-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(folder); }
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

fs::path capture_path() { return folder() / "capture.jsonl"; }

void write_capture() {
  static const bool written = [] {
    std::size_t layers = 167;
    if (const char* text = std::getenv("TARN_BENCH_SQL_LAYERS")) layers = std::strtoul(text, nullptr, 10);
    auto program = tarn_synthetic_card::synthetic_program(1472, layers);
    auto run = tarn_synthetic_card::simulate_card_run(program);
    const tarn_capture::Capture capture{.graph = std::move(program.graph),
                                        .profile = {.card = std::move(run.card), .layout = std::move(run.layout)},
                                        .clock_hz = tarn_synthetic_card::kDemoClockHz,
                                        .host_result_path = "host-result.bin",
                                        .host_result = std::move(run.host_result)};
    return tarn_capture::write_capture(capture_path(), capture).has_value();
  }();
  if (!written) std::abort();
}

// The capture the query cases share, read once.
std::unique_ptr<tarn_sql::LoadedCapture>& held() {
  static std::unique_ptr<tarn_sql::LoadedCapture> loaded;
  return loaded;
}

const tarn_sql::LoadedCapture* shared_capture(benchmark::State& state) {
  write_capture();
  if (!held()) {
    auto loaded = tarn_sql::load_capture(capture_path());
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return nullptr;
    }
    held() = std::move(*loaded);
  }
  return held().get();
}

class CountRows final : public tarn_sql::ResultSink {
 public:
  void begin(std::span<const tarn_sql::ResultColumn>) override {}
  void row(std::span<const tarn_sql::Value>) override { ++rows; }
  void end(bool) override {}
  std::size_t rows = 0;
};

void ReadCapture(benchmark::State& state) {
  write_capture();
  held().reset();
  for (auto _ : state) {
    auto loaded = tarn_sql::load_capture(capture_path());
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
    state.PauseTiming();
    if (loaded) state.counters["steps"] = static_cast<double>((*loaded)->samples.size());
    loaded = tarn::fail("");
    state.ResumeTiming();
  }
}

void Query(benchmark::State& state, const char* sql) {
  const auto* capture = shared_capture(state);
  if (capture == nullptr) return;
  std::int64_t peak = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto before = tarn_bench::start_heap_peak();
    tarn_sql::CaptureRun run(capture->parts());
    const tarn_sql::NamedRun runs[] = {{"run", &run}};
    auto db = tarn_sql::Database::open(runs);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    CountRows counted;
    if (auto done = db->execute(sql, counted); !done) state.SkipWithError(done.error().message().c_str());
    rows = counted.rows;
    peak = std::max(peak, tarn_bench::heap_peak() - before);
  }
  const auto steps = static_cast<double>(capture->samples.size());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["heap_bytes_per_step"] = static_cast<double>(peak) / steps;
}

void Export(benchmark::State& state) {
  const auto* capture = shared_capture(state);
  if (capture == nullptr) return;
  const fs::path target = folder() / "run.sqlite";
  std::int64_t peak = 0;
  for (auto _ : state) {
    const auto before = tarn_bench::start_heap_peak();
    tarn_sql::CaptureRun run(capture->parts());
    const auto written = tarn_sql::export_capture(run, target);
    peak = std::max(peak, tarn_bench::heap_peak() - before);
    if (!written) {
      state.SkipWithError(written.error().message().c_str());
      return;
    }
    state.counters["bytes_per_step"] = static_cast<double>(written->bytes) / static_cast<double>(written->steps);
  }
  state.counters["heap_bytes_per_step"] = static_cast<double>(peak) / static_cast<double>(capture->samples.size());
}

BENCHMARK(ReadCapture)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Query, GroupByKernel, "SELECT kernel, sum(cycles) FROM steps GROUP BY kernel")
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(Query, SyncJoin,
                  "SELECT s.tile, count(*), sum(s.cycles), sum(y.total_wait_cycles), max(t.sync_wait_share) "
                  "FROM steps s JOIN syncs y USING (phase, epoch) JOIN tiles t ON t.tile = s.tile "
                  "WHERE s.kind = 'Synchronization' GROUP BY s.tile")
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(Export)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
