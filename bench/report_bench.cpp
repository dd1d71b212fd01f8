// Exporting a card's timeline trace: 1472 tiles x 10^3 profile steps (167
// layers of six steps: 1002 per tile).
//
//   TraceJson     tarn_report::write_trace, JSON, into a file;
//   PlainWrite    the same JSON bytes, made beforehand, written into the same
//                 file in the same 256 KiB pieces: the floor for any writer;
//   TraceBinary   the binary (protobuf) trace into a file, arguments: layers,
//                 threads, 1 for compressed packets (0: every packet as it
//                 stands);
//   ...Sink       the same writers into a stream that counts and drops the
//                 bytes: the writers' own cost;
//   Dom           nlohmann-json: build the whole document from the decoded
//                 records, then dump it (at a reduced scale: the full card
//                 does not fit comfortably);
//   JsonGzip / BinaryGzip   through OutputFile's gzip, as ".gz" paths are;
//   SourceWalk    every sample read through its trace source: the floor;
//   CardTraceBinarySink   the binary trace of a card of 1472 tiles x 10^4
//                 lowered steps from its compact profile (not in the smoke
//                 run: the card takes minutes and gigabytes to build).
// All but Dom read the card that card_profile_of makes of the run's layout,
// with decode_card's samples, as `tarn report` reads a capture. Counters:
// slices/s, bytes per slice, output bytes/s, and the peak heap that one
// export adds on top of the card, from counting every malloc and free.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "heap_accounting.hpp"
#include "tarn/report/output_file.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/report/trace_source.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

using tarn_package::ProfileReport;

class CountingBuffer : public std::streambuf {
 public:
  std::uint64_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override {
    bytes += static_cast<std::uint64_t>(count);
    return count;
  }
  int_type overflow(int_type c) override {
    ++bytes;
    return traits_type::not_eof(c);
  }
};

// A synthetic card run with `layers` layers of six steps per tile, on the
// path `tarn report` takes: its layout's steps as a card (card_profile_of)
// and its counters decoded by decode_card. Made once per size.
struct LayerCard {
  tarn_synthetic_card::ProfiledRun run;
  tarn_runtime::LayoutCard card;
  tarn_runtime::CardSamples samples;
  [[nodiscard]] tarn_report::CardTraceSource source() const { return {card.card, card.layout, samples}; }
};
const LayerCard& layer_card(std::size_t layers) {
  static std::map<std::size_t, std::unique_ptr<LayerCard>> cards;
  auto& made = cards[layers];
  if (!made) {
    auto run = tarn_synthetic_card::simulate_profiled_run(tarn_synthetic_card::synthetic_program(1472, layers));
    auto card = tarn_runtime::card_profile_of(run.layout);
    auto samples =
        tarn_runtime::decode_card(card.card, card.layout, std::as_bytes(std::span(run.host_result)), 1'330'000'000);
    if (!samples) std::abort();
    made = std::make_unique<LayerCard>(LayerCard{std::move(run), std::move(card), std::move(*samples)});
  }
  return *made;
}

// The same run decoded into records, for the DOM writer that builds its
// document from them.
const ProfileReport& card_report(std::size_t layers) {
  static std::map<std::size_t, ProfileReport> reports;
  auto found = reports.find(layers);
  if (found == reports.end()) {
    const auto& run = layer_card(layers).run;
    auto report =
        tarn_runtime::ProfileLayout::decode(run.layout, std::as_bytes(std::span(run.host_result)), 1'330'000'000);
    if (!report) std::abort();
    found = reports.emplace(layers, std::move(*report)).first;
  }
  return found->second;
}

// Runs `export_once(out)` per iteration and reports the counters.
template <class Export>
void measure(benchmark::State& state, std::uint64_t slice_count, Export&& export_once) {
  std::uint64_t bytes = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    CountingBuffer sink;
    std::ostream out(&sink);
    const auto before = tarn_bench::start_heap_peak();
    export_once(out);
    peak = std::max(peak, tarn_bench::heap_peak() - before);
    bytes += sink.bytes;
  }
  const auto slices = static_cast<double>(slice_count);
  state.counters["slices/s"] =
      benchmark::Counter(slices * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes/slice"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / slices;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

void BM_TraceJsonSink(benchmark::State& state) {
  const auto& card = layer_card(static_cast<std::size_t>(state.range(0)));
  measure(state, card.samples.size(), [&](std::ostream& out) {
    auto source = card.source();
    auto summary = tarn_report::write_trace(source, out);
    benchmark::DoNotOptimize(summary);
  });
}

// Arguments: layers, threads, and 1 for compressed packets (0: plain).
tarn_report::TraceOptions binary_options(const benchmark::State& state) {
  return {.compress = state.range(2) != 0, .threads = static_cast<unsigned>(state.range(1))};
}

void BM_TraceBinarySink(benchmark::State& state) {
  const auto& card = layer_card(static_cast<std::size_t>(state.range(0)));
  const auto options = binary_options(state);
  measure(state, card.samples.size(), [&](std::ostream& out) {
    auto source = card.source();
    auto summary = tarn_report::write_trace(source, out, tarn_report::TraceFormat::Binary, options);
    benchmark::DoNotOptimize(summary);
  });
}

// What any writer reads: every sample of the card through its trace
// source, each metadata value touched once (a text's first byte, a
// number's value). The floor under both writers.
void BM_TraceSourceWalk(benchmark::State& state) {
  const auto& card = layer_card(static_cast<std::size_t>(state.range(0)));
  measure(state, card.samples.size(), [&](std::ostream&) {
    auto source = card.source();
    std::uint64_t sum = 0;
    for (std::size_t track = 0; track < source.track_count(); ++track) {
      for (std::size_t index = 0; index < source.sample_count(track); ++index) {
        const auto sample = source.sample(track, index);
        sum += sample.name.size() + sample.kernel.size() + sample.start_cycle;
        for (const auto& entry : sample.metadata) {
          sum += entry.name.size() + entry.value.text().size() + entry.value.numbers()[0];
          if (!entry.value.text().empty()) sum += static_cast<unsigned char>(entry.value.text().front());
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  });
}

const std::filesystem::path& scratch_file() {
  static const auto path = std::filesystem::temp_directory_path() / "tarn-bench-report-trace";
  return path;
}

// Runs `write_once(file)` per iteration into a fresh file and reports the
// counters; the file is written through a std::ofstream, as the writers'
// callers do.
template <class Write>
void measure_file(benchmark::State& state, std::uint64_t slices, Write&& write_once) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::ofstream file(scratch_file(), std::ios::binary | std::ios::trunc);
    write_once(file);
    file.close();
    if (!file) state.SkipWithError("could not write the scratch file");
    bytes += std::filesystem::file_size(scratch_file());
  }
  std::filesystem::remove(scratch_file());
  const auto count = static_cast<double>(slices);
  state.counters["slices/s"] =
      benchmark::Counter(count * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes/slice"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / count;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_TraceJson(benchmark::State& state) {
  const auto& card = layer_card(static_cast<std::size_t>(state.range(0)));
  measure_file(state, card.samples.size(), [&](std::ostream& out) {
    auto source = card.source();
    auto summary = tarn_report::write_trace(source, out);
    benchmark::DoNotOptimize(summary);
  });
}

void BM_TraceBinary(benchmark::State& state) {
  const auto& card = layer_card(static_cast<std::size_t>(state.range(0)));
  const auto options = binary_options(state);
  measure_file(state, card.samples.size(), [&](std::ostream& out) {
    auto source = card.source();
    auto summary = tarn_report::write_trace(source, out, tarn_report::TraceFormat::Binary, options);
    benchmark::DoNotOptimize(summary);
  });
}

// The JSON trace's bytes, made once, written as the writer hands them over.
void BM_PlainWrite(benchmark::State& state) {
  const auto& card = layer_card(static_cast<std::size_t>(state.range(0)));
  std::ostringstream rendered;
  auto source = card.source();
  if (!tarn_report::write_trace(source, rendered)) std::abort();
  const std::string bytes = std::move(rendered).str();
  constexpr std::size_t kPiece = 256 * 1024;
  measure_file(state, card.samples.size(), [&](std::ostream& out) {
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(kPiece, bytes.size() - at)));
    }
  });
}

void BM_TraceDom(benchmark::State& state) {
  const auto& r = card_report(static_cast<std::size_t>(state.range(0)));
  measure(state, layer_card(static_cast<std::size_t>(state.range(0))).samples.size(), [&](std::ostream& out) {
    const auto base = *tarn_report::time_base(r.clock_hz);
    nlohmann::json events = nlohmann::json::array();
    for (std::size_t track = 0; track < r.tiles.size(); ++track) {
      tarn_report::TileTimeline timeline;
      for (const auto& sample : r.tiles[track].samples) {
        const auto placed = timeline.place(sample.start_cycle, sample.end_cycle);
        if (!placed) continue;
        nlohmann::json metadata = nlohmann::json::array();
        for (const auto& entry : sample.step.metadata)
          metadata.push_back({{"name", entry.name}, {"value", entry.value}});
        events.push_back({{"name", sample.step.operation},
                          {"cat", tarn_package::to_string(sample.step.kind)},
                          {"ph", "X"},
                          {"pid", 1},
                          {"tid", track + 1},
                          {"ts", tarn_report::microseconds(placed->start, base)},
                          {"args",
                           {{"kernel", sample.step.kernel},
                            {"local_index", sample.step.local_index},
                            {"phase", sample.step.phase},
                            {"epoch", sample.step.epoch},
                            {"start_cycle", sample.start_cycle},
                            {"end_cycle", sample.end_cycle},
                            {"metadata", std::move(metadata)}}}});
      }
    }
    out << nlohmann::json{{"traceEvents", std::move(events)}, {"displayTimeUnit", "ns"}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
}

// The library's writers into a .gz file, as the demo's --gzip writes it.
void trace_gzip(benchmark::State& state, tarn_report::TraceFormat format) {
  const auto& card = layer_card(static_cast<std::size_t>(state.range(0)));
  const auto path = std::filesystem::temp_directory_path() / "tarn-bench-report-trace.gz";
  std::uint64_t compressed = 0;
  for (auto _ : state) {
    auto file = tarn_report::OutputFile::open(path);
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    // As `tarn report` writes a .gz: packets as they stand, gzip over all.
    auto source = card.source();
    auto summary = tarn_report::write_trace(source, file->stream(), format, {.compress = false});
    benchmark::DoNotOptimize(summary);
    if (!file->close()) state.SkipWithError("could not write the gzip file");
    compressed = std::filesystem::file_size(path);
  }
  std::filesystem::remove(path);
  const auto slices = static_cast<double>(card.samples.size());
  state.counters["slices/s"] =
      benchmark::Counter(slices * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes/slice"] = static_cast<double>(compressed) / slices;
}
void BM_TraceJsonGzip(benchmark::State& state) { trace_gzip(state, tarn_report::TraceFormat::Json); }
void BM_TraceBinaryGzip(benchmark::State& state) { trace_gzip(state, tarn_report::TraceFormat::Binary); }

// A card of `tiles` x `lowered_steps` lowered steps (the demo's synthetic
// program, four lowered steps a layer) on the card path: profiled by
// profile_card, its simulated counters decoded by decode_card; made once.
struct CompactCard {
  tarn_synthetic_card::CardRun run;
  tarn_runtime::CardSamples samples;
};
const CompactCard& compact_card(std::size_t tiles, std::size_t lowered_steps) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<CompactCard>> cards;
  auto& made = cards[{tiles, lowered_steps}];
  if (!made) {
    auto run = tarn_synthetic_card::simulate_card_run(tarn_synthetic_card::synthetic_program(tiles, lowered_steps / 4));
    auto samples =
        tarn_runtime::decode_card(run.card, run.layout, std::as_bytes(std::span(run.host_result)), 1'330'000'000);
    if (!samples) std::abort();
    made = std::make_unique<CompactCard>(CompactCard{std::move(run), std::move(*samples)});
  }
  return *made;
}

// The binary trace of a whole card at 10^4 lowered steps per tile, written
// from the compact profile into a counting stream: the writer's heap peak
// stays at its own buffers and tables however large the trace.
void BM_CardTraceBinarySink(benchmark::State& state) {
  const auto& card = compact_card(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::uint64_t bytes = 0;
  std::uint64_t slices = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    CountingBuffer sink;
    std::ostream out(&sink);
    tarn_report::CardTraceSource source(card.run.card, card.run.layout, card.samples);
    const auto before = tarn_bench::start_heap_peak();
    const auto summary = tarn_report::write_trace(source, out, tarn_report::TraceFormat::Binary);
    peak = std::max(peak, tarn_bench::heap_peak() - before);
    if (!summary) state.SkipWithError(summary.error().message().c_str());
    slices = summary ? summary->slices : 0;
    bytes += sink.bytes;
  }
  const auto count = static_cast<double>(slices);
  state.counters["slices"] = count;
  state.counters["slices/s"] =
      benchmark::Counter(count * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes/slice"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / count;
  state.counters["trace_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["card_bytes"] = static_cast<double>(card.run.card.memory_bytes());
}

// The full card (167 layers) for the streaming writers and the plain write;
// 8 layers (48 steps per tile) for the rest.
BENCHMARK(BM_TraceJson)->Arg(167)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Arg(167)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceBinary)
    ->Args({167, 1, 1})
    ->Args({167, 2, 1})
    ->Args({167, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TraceJsonSink)->Arg(167)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceBinarySink)
    ->Args({167, 1, 1})
    ->Args({167, 2, 1})
    ->Args({167, 1, 0})
    ->Args({8, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TraceSourceWalk)->Arg(167)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceDom)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceJsonGzip)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceBinaryGzip)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Out of the smoke run, whose filter is "/8/".
BENCHMARK(BM_CardTraceBinarySink)
    ->ArgNames({"tiles", "lowered_steps"})
    ->Args({1472, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
