// Exporting a card's timeline trace: 1472 tiles x 10^3 profile steps (167
// layers of six steps: 1002 per tile).
//
// Three writers of the same document, side by side:
//   Streaming   tarn_report::write_trace (RapidJSON's writer, flushed in
//               64 KiB pieces);
//   HandWritten a minimal writer with std::to_chars and its own escaping, to
//               see whether writing JSON by hand would be worth it;
//   Dom         nlohmann-json: build the whole document, then dump it (at a
//               reduced scale: the full card does not fit comfortably).
// Every writer's output goes to a stream that counts and drops the bytes.
// Counters: events/s (slices), output bytes/s, and the peak heap that one
// export adds on top of the report, from counting every malloc and free.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>

#include "synthetic_card.hpp"
#include "tarn/report/output_file.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "text_safety.hpp"

// Heap accounting for the whole program: every malloc family call (operator
// new and RapidJSON's allocator both end there) goes through these, which
// keep the bytes in use and their high mark and hand the work to glibc.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<std::int64_t> heap_in_use{0};
std::atomic<std::int64_t> heap_peak{0};

void* note_allocation(void* pointer) {
  if (pointer == nullptr) return pointer;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(pointer));
  const auto now = heap_in_use.fetch_add(size, std::memory_order_relaxed) + size;
  auto peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return pointer;
}
void note_release(void* pointer) {
  if (pointer != nullptr) {
    heap_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
  }
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) { return note_allocation(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) { return note_allocation(__libc_calloc(count, size)); }
void* realloc(void* pointer, std::size_t size) {
  note_release(pointer);
  return note_allocation(__libc_realloc(pointer, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return note_allocation(__libc_memalign(alignment, size));
}
void* memalign(std::size_t alignment, std::size_t size) { return note_allocation(__libc_memalign(alignment, size)); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* pointer = note_allocation(__libc_memalign(alignment, size));
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void free(void* pointer) {
  note_release(pointer);
  __libc_free(pointer);
}
}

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

// The decoded profile of a synthetic card run with `layers` layers of six
// steps per tile: made once per size, through the runtime's own profiling
// and decoding.
const ProfileReport& card_report(std::size_t layers) {
  static std::map<std::size_t, ProfileReport> reports;
  auto found = reports.find(layers);
  if (found == reports.end()) {
    const auto program = tarn_report_demo::synthetic_program(1472, layers);
    const auto run = tarn_report_demo::simulate_profiled_run(program);
    auto report =
        tarn_runtime::ProfileLayout::decode(run.layout, std::as_bytes(std::span(run.host_result)), 1'330'000'000);
    if (!report) std::abort();
    found = reports.emplace(layers, std::move(*report)).first;
  }
  return found->second;
}

std::uint64_t sample_count(const ProfileReport& report) {
  std::uint64_t count = 0;
  for (const auto& tile : report.tiles) count += tile.samples.size();
  return count;
}

// Runs `export_once` per iteration and reports the counters.
template <class Export>
void measure(benchmark::State& state, const ProfileReport& report, Export&& export_once) {
  std::uint64_t bytes = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    CountingBuffer sink;
    std::ostream out(&sink);
    const auto before = heap_in_use.load();
    heap_peak.store(before);
    export_once(report, out);
    peak = std::max(peak, heap_peak.load() - before);
    bytes += sink.bytes;
  }
  const auto events = static_cast<double>(sample_count(report));
  state.counters["events/s"] =
      benchmark::Counter(events * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["events"] = events;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

void BM_TraceStreaming(benchmark::State& state) {
  const auto& report = card_report(static_cast<std::size_t>(state.range(0)));
  measure(state, report, [](const ProfileReport& r, std::ostream& out) {
    auto summary = tarn_report::write_trace(r, out);
    benchmark::DoNotOptimize(summary);
  });
}

// The same document written by hand.
class HandWriter {
 public:
  explicit HandWriter(std::ostream& out) : out_(out) { buffer_.reserve(1 << 17); }
  void raw(std::string_view text) { buffer_.append(text); }
  void number(std::uint64_t value) {
    char digits[24];
    buffer_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }
  void string(std::string_view text) {
    constexpr std::string_view kHexDigits = "0123456789abcdef";
    const auto valid = tarn_report::detail::valid_utf8(text, scratch_);
    buffer_.push_back('"');
    for (const char c : valid) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        buffer_.push_back('\\');
        buffer_.push_back(c);
      } else if (byte < 0x20) {
        buffer_.append("\\u00");
        buffer_.push_back(kHexDigits[byte >> 4]);
        buffer_.push_back(kHexDigits[byte & 0xF]);
      } else {
        buffer_.push_back(c);
      }
    }
    buffer_.push_back('"');
  }
  void maybe_flush() {
    if (buffer_.size() >= (1 << 16)) flush();
  }
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

 private:
  std::ostream& out_;
  std::string buffer_;
  std::string scratch_;
};

void hand_written_trace(const ProfileReport& report, std::ostream& out) {
  const auto base = *tarn_report::time_base(report.clock_hz);
  HandWriter w(out);
  std::string text;
  w.raw(
      "{\"traceEvents\":[{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"tarn "
      "profile\"}}");
  for (std::size_t track = 0; track < report.tiles.size(); ++track) {
    w.raw(",{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":");
    w.number(track + 1);
    w.raw(",\"args\":{\"name\":\"tile ");
    w.number(report.tiles[track].physical_tile);
    w.raw("\"}},{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":");
    w.number(track + 1);
    w.raw(",\"args\":{\"sort_index\":");
    w.number(report.tiles[track].physical_tile);
    w.raw("}}");
  }
  for (std::size_t track = 0; track < report.tiles.size(); ++track) {
    tarn_report::TileTimeline timeline;
    for (const auto& sample : report.tiles[track].samples) {
      const auto placed = timeline.place(sample.start_cycle, sample.end_cycle);
      if (!placed) continue;
      w.raw(",{\"name\":");
      w.string(sample.step.operation);
      w.raw(",\"cat\":");
      w.string(tarn_package::to_string(sample.step.kind));
      w.raw(",\"ph\":\"X\",\"pid\":1,\"tid\":");
      w.number(track + 1);
      w.raw(",\"ts\":");
      text.clear();
      tarn_report::append_microseconds(text, placed->start, base);
      w.raw(text);
      w.raw(",\"dur\":");
      text.clear();
      tarn_report::append_microseconds_between(text, placed->start, placed->end, base);
      w.raw(text);
      w.raw(",\"args\":{\"kernel\":");
      w.string(sample.step.kernel);
      w.raw(",\"local_index\":");
      w.number(sample.step.local_index);
      w.raw(",\"phase\":");
      w.number(sample.step.phase);
      w.raw(",\"epoch\":");
      w.number(sample.step.epoch);
      w.raw(",\"start_cycle\":");
      w.number(sample.start_cycle);
      w.raw(",\"end_cycle\":");
      w.number(sample.end_cycle);
      w.raw(",\"metadata\":[");
      bool first = true;
      for (const auto& entry : sample.step.metadata) {
        w.raw(first ? "{\"name\":" : ",{\"name\":");
        first = false;
        w.string(entry.name);
        w.raw(",\"value\":");
        w.string(entry.value);
        w.raw("}");
      }
      w.raw("]}}");
      w.maybe_flush();
    }
  }
  w.raw("],\"displayTimeUnit\":\"ns\"}");
  w.flush();
}

void BM_TraceHandWritten(benchmark::State& state) {
  const auto& report = card_report(static_cast<std::size_t>(state.range(0)));
  measure(state, report, hand_written_trace);
}

void BM_TraceDom(benchmark::State& state) {
  const auto& report = card_report(static_cast<std::size_t>(state.range(0)));
  measure(state, report, [](const ProfileReport& r, std::ostream& out) {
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

// The library's writer into a .json.gz file, as the demo's --gzip writes it.
void BM_TraceStreamingGzip(benchmark::State& state) {
  const auto& report = card_report(static_cast<std::size_t>(state.range(0)));
  const auto path = std::filesystem::temp_directory_path() / "tarn-bench-report-trace.json.gz";
  std::uint64_t compressed = 0;
  for (auto _ : state) {
    auto file = tarn_report::OutputFile::open(path);
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    auto summary = tarn_report::write_trace(report, file->stream());
    benchmark::DoNotOptimize(summary);
    if (!file->close()) state.SkipWithError("could not write the gzip file");
    compressed = std::filesystem::file_size(path);
  }
  std::filesystem::remove(path);
  const auto events = static_cast<double>(sample_count(report));
  state.counters["events/s"] =
      benchmark::Counter(events * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["gzip_bytes"] = static_cast<double>(compressed);
}

// The full card (167 layers) for the two streaming writers; 8 layers (48
// steps per tile) for all three.
BENCHMARK(BM_TraceStreaming)->Arg(167)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceHandWritten)->Arg(167)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceDom)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceStreamingGzip)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
