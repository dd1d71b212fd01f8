// Reading a capture against simdjson parsing the same file, and writing
// one, on the demo's synthetic card (1472 tiles; the number of layers comes
// from TARN_BENCH_CAPTURE_LAYERS, default 20). The file is written once to
// the temporary folder and read from the page cache.
//
//   ReadCapture          tarn_capture::read_capture: load, On-Demand parsing
//                        that fills the graph's records and puts the
//                        layout's steps straight into the card through one
//                        reused tile (no step records), and the host result
//   SimdjsonDom          simdjson's DOM parser loading the same file (the
//                        kernel chosen at run time), no records built
//   SimdjsonIndex/0,1    simdjson's first pass alone (On-Demand iterate),
//                        with a fresh parser each time (0: its structural
//                        index, four bytes a structural character, is
//                        fresh memory, as in a one-shot `tarn report`) or a
//                        kept one (1): the difference is that first touch
//   SimdjsonOnDemandWalk simdjson's On-Demand parser visiting every value of
//                        the text loaded once, no records built
//   DeepCopyRecords      a deep copy of the graph and the layout as records:
//                        the least that building them can cost
//   WriteCapture         capture_document_json
// Counters: bytes/s of uncompressed JSON, by wall time.
//
// Fair to both sides: every parsing benchmark runs once untimed before its
// loop and keeps its parser, so that neither pays for touching its
// buffers' fresh memory inside the timing (on these machines a first touch
// costs more than the parse). ReadCapture gives its capture back outside
// the timing, and the next read reuses that memory, as the DOM parser reuses
// its tape. A one-shot `tarn report` pays the first touch on top, as would
// any parser in a fresh process. Run with --benchmark_min_time=5 or so for
// several iterations each.
//
// The labels name the kernels: simdjson chooses its first stage (indexing
// the text) at run time; the On-Demand code that walks the index is compiled
// into the caller, for the target the caller is built for.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "synthetic_card.hpp"
#include "tarn/capture/capture.hpp"

namespace {

// The demo's run as records: what DeepCopyRecords copies.
struct Records {
  tarn_runtime::ExecutableGraph graph;
  tarn_runtime::ProfileLayout layout;
  std::vector<std::uint8_t> host_result;
};

const Records& card_records() {
  static const Records records = [] {
    std::size_t layers = 20;
    if (const char* text = std::getenv("TARN_BENCH_CAPTURE_LAYERS")) layers = std::strtoul(text, nullptr, 10);
    auto program = tarn_synthetic_card::synthetic_program(1472, layers);
    auto run = tarn_synthetic_card::simulate_profiled_run(program);
    return Records{
        .graph = std::move(program.graph), .layout = std::move(run.layout), .host_result = std::move(run.host_result)};
  }();
  return records;
}

const tarn_capture::Capture& card_capture() {
  static const tarn_capture::Capture capture{.graph = card_records().graph,
                                             .profile = tarn_runtime::card_profile_of(card_records().layout),
                                             .clock_hz = 1'330'000'000,
                                             .host_result_path = "host-result.bin",
                                             .host_result = card_records().host_result};
  return capture;
}

const std::string& card_json() {
  static const std::string json = *tarn_capture::capture_document_json(card_capture());
  return json;
}

// The document and its host result in a file of their own (in the page
// cache once written), as a run leaves them.
// The card written once into a scratch folder, which goes when the process
// ends (an owner object rather than atexit, which would run after the path
// it reads was destroyed).
struct ScratchCapture {
  std::filesystem::path folder;
  std::filesystem::path file;
  ScratchCapture()
      : folder(std::filesystem::temp_directory_path() / ("tarn-bench-capture-" + std::to_string(::getpid()))),
        file(folder / "capture.json") {
    std::filesystem::create_directories(folder);
    if (!tarn_capture::write_capture(file, card_capture())) std::abort();
  }
  ScratchCapture(const ScratchCapture&) = delete;
  ScratchCapture& operator=(const ScratchCapture&) = delete;
  ~ScratchCapture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

const std::filesystem::path& card_file() {
  static const ScratchCapture scratch;
  return scratch.file;
}

std::string kernels() {
  return std::string("stage 1: ") + simdjson::get_active_implementation()->name() +
         ", On-Demand: " + SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION);
}

// Times `read` of the card's capture file, warmed once untimed. Reading
// ends with the result in hand; giving it back is not part of it.
template <class Read>
void time_reading(benchmark::State& state, Read&& read) {
  const std::string& json = card_json();
  const auto& path = card_file();
  if (!read(path)) state.SkipWithError("read failed");  // warms the reader's parser
  for (auto _ : state) {
    auto capture = read(path);
    if (!capture) {
      state.SkipWithError(capture.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(capture);
    state.PauseTiming();
    capture = tarn::fail("");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(json.size()));
  state.counters["MB"] = static_cast<double>(json.size()) / 1e6;
  state.SetLabel(kernels());  // the reader is built with this file's target flags
}

void ReadCapture(benchmark::State& state) {
  time_reading(state, [](const std::filesystem::path& path) { return tarn_capture::read_capture(path); });
}

void SimdjsonDom(benchmark::State& state) {
  const std::string& json = card_json();
  const auto path = card_file().string();
  simdjson::dom::parser parser;
  if (parser.load(path).error() != simdjson::SUCCESS) state.SkipWithError("parse failed");
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.load(path).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(json.size()));
  state.SetLabel(simdjson::get_active_implementation()->name());
}

void SimdjsonIndex(benchmark::State& state) {
  const std::string& json = card_json();
  const auto text = simdjson::padded_string::load(card_file().string()).value();
  const bool kept = state.range(0) != 0;
  auto parser = std::make_unique<simdjson::ondemand::parser>();
  if (parser->iterate(text).error() != simdjson::SUCCESS) state.SkipWithError("parse failed");
  for (auto _ : state) {
    if (!kept) {
      state.PauseTiming();
      parser = std::make_unique<simdjson::ondemand::parser>();  // its buffers given back to the system
      state.ResumeTiming();
    }
    simdjson::ondemand::document document;
    if (parser->iterate(text).get(document) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(json.size()));
  state.SetLabel(kept ? "kept parser" : "fresh parser");
}

// Visits every value once, keeping a count so that nothing is skipped.
std::uint64_t walk(simdjson::ondemand::value value) {
  std::uint64_t count = 1;
  switch (value.type()) {
    case simdjson::ondemand::json_type::array:
      for (auto element : value.get_array()) count += walk(element.value());
      break;
    case simdjson::ondemand::json_type::object:
      for (auto field : value.get_object()) {
        count += field.unescaped_key().value().size();
        count += walk(field.value());
      }
      break;
    case simdjson::ondemand::json_type::number:
      count += value.get_uint64().value();
      break;
    case simdjson::ondemand::json_type::string:
      count += value.get_string().value().size();
      break;
    case simdjson::ondemand::json_type::boolean:
      count += value.get_bool().value() ? 1u : 0u;
      break;
    case simdjson::ondemand::json_type::null:
      break;
  }
  return count;
}

std::uint64_t walk_document(simdjson::ondemand::parser& parser, const simdjson::padded_string& text) {
  auto document = parser.iterate(text);
  std::uint64_t count = 0;
  for (auto field : document.get_object()) count += walk(field.value());
  return count;
}

void SimdjsonOnDemandWalk(benchmark::State& state) {
  const std::string& json = card_json();
  const auto text = simdjson::padded_string::load(card_file().string()).value();
  simdjson::ondemand::parser parser;
  benchmark::DoNotOptimize(walk_document(parser, text));
  for (auto _ : state) benchmark::DoNotOptimize(walk_document(parser, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(json.size()));
  state.SetLabel(kernels());
}

void WriteCapture(benchmark::State& state) {
  const auto& capture = card_capture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = tarn_capture::capture_document_json(capture);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

BENCHMARK(ReadCapture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SimdjsonDom)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SimdjsonIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SimdjsonOnDemandWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// What building the records costs at the least: a deep copy of them.
void DeepCopyRecords(benchmark::State& state) {
  const auto& records = card_records();
  for (auto _ : state) {
    auto copy = std::make_unique<Records>(records);
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(card_json().size()));
}
BENCHMARK(DeepCopyRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
