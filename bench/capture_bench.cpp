// Reading and writing captures in lines (format version 2) on the demo's
// synthetic card, each beside what the parser or the file system does
// alone, in one run. The captures are written once into a scratch folder
// and read from the page cache.
//
//   Read/card:C/threads:T/plain|zst
//                   read_capture of capture.jsonl or capture.jsonl.zst on
//                   T threads: records, the card's steps and the host result
//   Diff/card:C/threads:2
//                   diff_cards of the capture read twice (tarn diff after
//                   its two reads), with its peak resident memory beyond
//                   the two cards and their samples (beyond_MiB,
//                   bytes_per_step over both cards' steps)
//   Walk/card:C/threads:2
//                   simdjson alone on the same text, the reader's floor: the
//                   file cut at line starts into the reader's ranges (the
//                   lines that start in each ReadOptions::batch_bytes), each
//                   range read with pread into a padded buffer reused from
//                   range to range, and on each of two threads iterate_many
//                   over its ranges, with the reader's batch size (the
//                   largest range so far in whole MiB), visiting
//                   every value of every line; no records built
//   ReaderPeak/.../tiles:N/steps:S/plain|zst
//                   peak resident memory during read_capture on every core
//                   (VmHWM, reset by writing "5" to /proc/self/clear_refs)
//                   beyond the resident memory after it, with the result
//                   alive and the free heap given back (malloc_trim): what
//                   reading holds on top of what it returns (beyond_MiB,
//                   the most of the iterations; Linux only)
//   Write/card:20/threads:2
//                   write_capture, plain, into the scratch folder
//   PlainWrite/card:20
//                   the same bytes (text and host result) written with
//                   write() in 1 MiB pieces into the same folder
//
// Cards: "20" is 1472 tiles x 20 layers (120 steps a tile, about 130 MB);
// "full" is the demo's full card, 1472 tiles x 167 layers (1002 steps a
// tile, about 1 GB), whose cases exist only when the filter names them
// (--benchmark_filter=full, or card:full/...). ReaderPeak has 147 tiles of
// 1002 and of 10002 steps (the full card's tiles, and tiles ten times as
// deep), the 20-layer card, and with the full card's cases the full card
// itself (as many steps as the deep one, in ten times as many tiles).
//
// Counters: bytes_per_second of the uncompressed text (for a .zst too),
// by wall time; cpu_ms, the process's CPU time per read, walk or write
// (every thread), which a loaded machine changes less than the wall time. Each
// read, like read_capture, starts with fresh buffers and parsers; a
// warm-up run before the timing brings the files into the page cache. Run
// with --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
// so that the cases compared share the machine's slow and fast phases.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tarn/capture/capture.hpp"
#include "tarn/report/card_diff.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The reader's default batch, which the walk cuts the text by too.
const std::size_t kBatchBytes = tarn_capture::ReadOptions{}.batch_bytes;

// The scratch folder, which goes when the process ends (an owner object
// rather than atexit, which would run after the path it reads was destroyed).
struct Scratch {
  fs::path folder = fs::temp_directory_path() / ("tarn-bench-capture-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(folder); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const fs::path& scratch() {
  static const Scratch made;
  return made.folder;
}

tarn_capture::Capture synthetic_capture(std::size_t tiles, std::size_t layers) {
  auto program = tarn_synthetic_card::synthetic_program(tiles, layers);
  auto run = tarn_synthetic_card::simulate_card_run(program);
  return {.graph = std::move(program.graph),
          .profile = {.card = std::move(run.card), .layout = std::move(run.layout)},
          .clock_hz = 1'330'000'000,
          .host_result_path = "host-result.bin",
          .host_result = std::move(run.host_result)};
}

// A byte range of the text: whole lines.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

// The reader's ranges of a plain text: range n holds the lines that start
// in [n * batch, (n + 1) * batch), so it runs from the first line start at
// or after n * batch to the first at or after (n + 1) * batch. Ranges in
// which no line starts are left out, as the reader skips them.
std::vector<Range> line_ranges(const fs::path& path, std::size_t batch) {
  std::ifstream in(path, std::ios::binary);
  const std::uint64_t size = fs::file_size(path);
  std::vector<std::uint64_t> starts{0};
  std::vector<char> scan(64 << 10);
  for (std::uint64_t nominal = batch; nominal < size; nominal += batch) {
    std::uint64_t at = std::max(starts.back(), nominal - 1);  // a line start found before covers this one
    if (at >= nominal) {
      starts.push_back(at);
      continue;
    }
    std::uint64_t start = size;
    in.seekg(static_cast<std::streamoff>(at));
    while (at < size) {
      in.read(scan.data(), static_cast<std::streamsize>(scan.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      in.clear();
      if (const void* newline = std::memchr(scan.data(), '\n', got)) {
        start = at + static_cast<std::uint64_t>(static_cast<const char*>(newline) - scan.data()) + 1;
        break;
      }
      at += got;
    }
    starts.push_back(start);
  }
  starts.push_back(size);
  std::vector<Range> ranges;
  for (std::size_t n = 0; n + 1 < starts.size(); ++n) {
    if (starts[n] < starts[n + 1]) ranges.push_back({starts[n], starts[n + 1]});
  }
  return ranges;
}

// A card's capture written plain and compressed into a folder of its own.
struct CardFiles {
  fs::path plain;
  fs::path zst;
  std::uint64_t text_bytes{};
  std::vector<Range> ranges;  // of the plain text
};

CardFiles write_card(const std::string& name, const tarn_capture::Capture& capture) {
  const fs::path folder = scratch() / name;
  fs::create_directories(folder);
  CardFiles files{.plain = folder / "capture.jsonl", .zst = folder / "capture.jsonl.zst"};
  if (!tarn_capture::write_capture(files.plain, capture) || !tarn_capture::write_capture(files.zst, capture)) {
    std::abort();
  }
  files.text_bytes = fs::file_size(files.plain);
  files.ranges = line_ranges(files.plain, kBatchBytes);
  return files;
}

// The 20-layer card, kept in memory for the writing cases.
const tarn_capture::Capture& card20_capture() {
  static const tarn_capture::Capture capture = synthetic_capture(1472, 20);
  return capture;
}

const CardFiles& card_files(const std::string& card) {
  if (card == "20") {
    static const CardFiles files = write_card("card-20", card20_capture());
    return files;
  }
  static const CardFiles files = write_card("card-full", synthetic_capture(1472, 167));
  return files;
}

const CardFiles& peak_files(std::size_t layers) {
  if (layers == 167) {
    static const CardFiles files = write_card("peak-167", synthetic_capture(147, 167));
    return files;
  }
  static const CardFiles files = write_card("peak-1667", synthetic_capture(147, 1667));
  return files;
}

std::string kernels() {
  return std::string("stage 1: ") + simdjson::get_active_implementation()->name() +
         ", On-Demand: " + SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION);
}

// The CPU time of the whole process, every thread's.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void set_read_counters(benchmark::State& state, const CardFiles& files, double cpu_ms) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(files.text_bytes));
  state.counters["MB"] = static_cast<double>(files.text_bytes) / 1e6;
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
  state.SetLabel(kernels());  // the walk is built with this file's target flags; the reader with the library's
}

void Read(benchmark::State& state, const std::string& card, std::size_t threads, bool zst) {
  const CardFiles& files = card_files(card);
  const fs::path& path = zst ? files.zst : files.plain;
  const tarn_capture::ReadOptions options{.threads = threads};
  if (auto warm = tarn_capture::read_capture(path, options); !warm) state.SkipWithError(warm.error().message().c_str());
  double cpu_ms = 0;
  for (auto _ : state) {
    const double cpu = process_cpu_ms();
    auto capture = tarn_capture::read_capture(path, options);
    cpu_ms += process_cpu_ms() - cpu;
    if (!capture) {
      state.SkipWithError(capture.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(capture);
    // Reading ends with the result in hand; giving it back is not part of it.
    state.PauseTiming();
    capture = tarn::fail("");
    state.ResumeTiming();
  }
  set_read_counters(state, files, cpu_ms);
}

// Visits every value once, keeping a count so that nothing is skipped.
// Throws simdjson_error on a fault.
std::uint64_t walk(od::value value) {
  std::uint64_t count = 1;
  switch (value.type()) {
    case od::json_type::array:
      for (auto element : value.get_array()) count += walk(element.value());
      break;
    case od::json_type::object:
      for (auto field : value.get_object()) {
        count += field.unescaped_key().value().size();
        count += walk(field.value());
      }
      break;
    case od::json_type::number:
      count += value.get_uint64().value();
      break;
    case od::json_type::string:
      count += value.get_string().value().size();
      break;
    case od::json_type::boolean:
      count += value.get_bool().value() ? 1u : 0u;
      break;
    case od::json_type::null:
      break;
  }
  return count;
}

// A thread's text buffer, grown to the longest range and reused.
struct PaddedBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  char* hold(std::size_t size) {
    if (size + simdjson::SIMDJSON_PADDING > capacity) {
      capacity = size + simdjson::SIMDJSON_PADDING;
      data = std::make_unique_for_overwrite<char[]>(capacity);
    }
    std::memset(data.get() + size, 0, simdjson::SIMDJSON_PADDING);
    return data.get();
  }
};

// Every line of every range, the ranges claimed in order by `threads`
// threads; false on a read or parse fault.
bool walk_ranges(const fs::path& path, const std::vector<Range>& ranges, std::size_t threads, std::uint64_t& values) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> total{0};
  auto work = [&] {
    od::parser parser;
    std::size_t capacity = 0;  // as the reader: grown in whole MiB, since simdjson remakes its buffers for any other
    PaddedBuffer buffer;
    std::uint64_t count = 0;
    try {
      for (std::size_t n = next++; n < ranges.size() && !failed; n = next++) {
        const std::size_t size = static_cast<std::size_t>(ranges[n].end - ranges[n].begin);
        char* text = buffer.hold(size);
        for (std::size_t got = 0; got < size;) {
          const ssize_t read = ::pread(fd, text + got, size - got, static_cast<off_t>(ranges[n].begin + got));
          if (read <= 0) throw simdjson::simdjson_error(simdjson::IO_ERROR);
          got += static_cast<std::size_t>(read);
        }
        if (capacity < size) capacity = (size + kMiB - 1) / kMiB * kMiB;
        od::document_stream stream = parser.iterate_many(text, size, capacity);
        for (auto document : stream) count += walk(document.get_value().value());
      }
    } catch (const simdjson::simdjson_error&) {
      failed = true;
    }
    total += count;
  };
  {
    std::vector<std::jthread> others;
    for (std::size_t t = 1; t < threads; ++t) others.emplace_back(work);
    work();
  }
  ::close(fd);
  values = total;
  return !failed;
}

void Walk(benchmark::State& state, const std::string& card, std::size_t threads) {
  const CardFiles& files = card_files(card);
  std::uint64_t values = 0;
  if (!walk_ranges(files.plain, files.ranges, threads, values)) state.SkipWithError("walk failed");
  double cpu_ms = 0;
  for (auto _ : state) {
    const double cpu = process_cpu_ms();
    if (!walk_ranges(files.plain, files.ranges, threads, values)) {
      state.SkipWithError("walk failed");
      break;
    }
    cpu_ms += process_cpu_ms() - cpu;
    benchmark::DoNotOptimize(values);
  }
  set_read_counters(state, files, cpu_ms);
  state.counters["ranges"] = static_cast<double>(files.ranges.size());
}

// A line of /proc/self/status, in bytes ("VmRSS:", "VmHWM:"); nullopt when
// it cannot be read.
std::optional<double> status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::strtod(line.c_str() + std::strlen(key), nullptr) * 1024.0;
  }
  return std::nullopt;
}

// Sets the peak resident memory (VmHWM) back to what is resident now.
bool reset_peak() {
  std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
  if (file == nullptr) return false;
  const bool written = std::fputs("5", file) >= 0;
  return std::fclose(file) == 0 && written;
}

// The resident bytes now, with the free heap given back first and the
// peak reset to them; none where Linux's files are missing.
std::optional<double> start_peak() {
  ::malloc_trim(0);
  const auto before = status_bytes("VmRSS:");
  if (!before || !reset_peak()) return std::nullopt;
  return before;
}

// The free heap given back first, so that the resident memory after a read
// is what the result holds and not what reading freed.
void ReaderPeak(benchmark::State& state, const CardFiles& files, bool zst) {
  const fs::path& path = zst ? files.zst : files.plain;
  double beyond = 0;
  double result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto before = start_peak();
    if (!before) {
      state.SkipWithError("no /proc/self/status or clear_refs");
      break;
    }
    state.ResumeTiming();
    auto capture = tarn_capture::read_capture(path);
    state.PauseTiming();
    if (!capture) {
      state.SkipWithError(capture.error().message().c_str());
      break;
    }
    ::malloc_trim(0);
    const auto peak = status_bytes("VmHWM:");
    const auto after = status_bytes("VmRSS:");
    beyond = std::max(beyond, *peak - *after);
    result = *after - *before;
    capture = tarn::fail("");
    state.ResumeTiming();
  }
  state.counters["beyond_MiB"] = beyond / static_cast<double>(kMiB);
  state.counters["result_MiB"] = result / static_cast<double>(kMiB);
  state.counters["MB"] = static_cast<double>(files.text_bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(files.text_bytes));
}

// tarn diff's work on two captures read from files: the diff alone, timed,
// beside Read of the same card (the two reads it follows), and its peak
// memory beyond the two cards and their samples.
void Diff(benchmark::State& state, const std::string& card) {
  const fs::path& path = card_files(card).plain;
  auto base = tarn_capture::read_capture(path, {.threads = 2});
  auto next = tarn_capture::read_capture(path, {.threads = 2});
  if (!base || !next) {
    state.SkipWithError("could not read the capture");
    return;
  }
  const auto decode = [](const tarn_capture::Capture& capture) {
    return tarn_runtime::decode_card(capture.profile.card, capture.profile.layout,
                                     std::as_bytes(std::span(capture.host_result)), capture.clock_hz);
  };
  const auto base_samples = decode(*base);
  const auto next_samples = decode(*next);
  if (!base_samples || !next_samples) {
    state.SkipWithError("could not decode the capture");
    return;
  }
  const tarn_report::RunView base_view{base->profile.card, base->profile.layout, *base_samples};
  const tarn_report::RunView next_view{next->profile.card, next->profile.layout, *next_samples};
  double beyond = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto before = start_peak();
    if (!before) {
      state.SkipWithError("no /proc/self/status or clear_refs");
      break;
    }
    state.ResumeTiming();
    auto diff = tarn_report::diff_cards(base_view, next_view);
    state.PauseTiming();
    if (!diff) {
      state.SkipWithError(diff.error().message().c_str());
      break;
    }
    beyond = std::max(beyond, *status_bytes("VmHWM:") - *before);
    diff = tarn::fail("");
    state.ResumeTiming();
  }
  const auto steps = static_cast<double>(base_samples->size() + next_samples->size());
  state.counters["beyond_MiB"] = beyond / static_cast<double>(kMiB);
  state.counters["bytes_per_step"] = beyond / steps;
}

// The writing cases' folder: both write into it, and what they wrote goes
// after each write, outside the timing.
const fs::path& write_folder() {
  static const fs::path folder = [] {
    fs::create_directories(scratch() / "written");
    return scratch() / "written";
  }();
  return folder;
}

void clear_write_folder() {
  for (const auto& entry : fs::directory_iterator(write_folder())) fs::remove(entry.path());
}

std::int64_t written_bytes() {
  return static_cast<std::int64_t>(card_files("20").text_bytes + card20_capture().host_result.size());
}

void Write(benchmark::State& state, std::size_t threads) {
  const auto& capture = card20_capture();
  const fs::path path = write_folder() / "capture.jsonl";
  double cpu_ms = 0;
  for (auto _ : state) {
    const double cpu = process_cpu_ms();
    if (auto written = tarn_capture::write_capture(path, capture, {.threads = threads}); !written) {
      state.SkipWithError(written.error().message().c_str());
      break;
    }
    cpu_ms += process_cpu_ms() - cpu;
    state.PauseTiming();
    clear_write_folder();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * written_bytes());
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

bool write_plain(const fs::path& path, const char* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < size;) {
    const ssize_t wrote = ::write(fd, data + at, std::min(kMiB, size - at));
    ok = wrote > 0;
    at += ok ? static_cast<std::size_t>(wrote) : 0;
  }
  return ::close(fd) == 0 && ok;
}

void PlainWrite(benchmark::State& state) {
  const auto& host = card20_capture().host_result;
  std::string text(card_files("20").text_bytes, '\0');
  std::ifstream(card_files("20").plain, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  double cpu_ms = 0;
  for (auto _ : state) {
    const double cpu = process_cpu_ms();
    if (!write_plain(write_folder() / "plain.jsonl", text.data(), text.size()) ||
        !write_plain(write_folder() / "plain-host-result.bin", reinterpret_cast<const char*>(host.data()),
                     host.size())) {
      state.SkipWithError("write failed");
      break;
    }
    cpu_ms += process_cpu_ms() - cpu;
    state.PauseTiming();
    clear_write_folder();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * written_bytes());
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void register_benchmarks(bool full_card) {
  std::vector<std::string> cards{"20"};
  if (full_card) cards.emplace_back("full");
  for (const auto& card : cards) {
    const std::string prefix = "card:" + card;
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
      for (const bool zst : {false, true}) {
        benchmark::RegisterBenchmark(
            ("Read/" + prefix + "/threads:" + std::to_string(threads) + (zst ? "/zst" : "/plain")).c_str(),
            [=](benchmark::State& state) { Read(state, card, threads, zst); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
    benchmark::RegisterBenchmark(("Diff/" + prefix + "/threads:2").c_str(),
                                 [=](benchmark::State& state) { Diff(state, card); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Walk/" + prefix + "/threads:2").c_str(),
                                 [=](benchmark::State& state) { Walk(state, card, 2); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const std::size_t layers : {std::size_t{167}, std::size_t{1667}}) {
    for (const bool zst : {false, true}) {
      benchmark::RegisterBenchmark(
          ("ReaderPeak/tiles:147/steps:" + std::to_string(layers * 6) + (zst ? "/zst" : "/plain")).c_str(),
          [=](benchmark::State& state) { ReaderPeak(state, peak_files(layers), zst); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  // The 20-layer card: the full card's lines, a tenth of its steps.
  benchmark::RegisterBenchmark("ReaderPeak/card:20/tiles:1472/steps:120/plain",
                               [](benchmark::State& state) { ReaderPeak(state, card_files("20"), false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  if (full_card) {
    // As many steps as the deep card of 147 tiles, in ten times as many tiles.
    benchmark::RegisterBenchmark("ReaderPeak/card:full/tiles:1472/steps:1002/plain",
                                 [](benchmark::State& state) { ReaderPeak(state, card_files("full"), false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("Write/card:20/threads:2", [](benchmark::State& state) { Write(state, 2); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("PlainWrite/card:20", PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

// The full card's cases are made only when the filter asks for them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks(benchmark::GetBenchmarkFilter().find("full") != std::string::npos);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
