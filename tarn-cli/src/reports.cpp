/*
 * Turns a capture's counters and graph into report files in one output folder. make_reports starts
 * the memory family on a second thread, runs the profile family on its own, waits for both and
 * then builds the page from their results. Each family returns the paths of its files together
 * with the data the page shows, so the two threads fill separate lists. Files written here go
 * through write_output, either streamed by a library writer or handed over as finished text by
 * write_text. Failures travel as tarn::Result values, and the first one ends its family.
 */
#include "reports.hpp"

#include <functional>
#include <future>
#include <ostream>
#include <span>
#include <system_error>
#include <utility>

#include "opportunity_reports.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/attribution_csv.hpp"
#include "tarn/report/attribution_text.hpp"
#include "tarn/report/card_share_svg.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/report/kernel_summary_csv.hpp"
#include "tarn/report/kernel_summary_text.hpp"
#include "tarn/report/memory_json.hpp"
#include "tarn/report/memory_svg.hpp"
#include "tarn/report/memory_usage.hpp"
#include "tarn/report/memory_usage_csv.hpp"
#include "tarn/report/output_file.hpp"
#include "tarn/report/report_page.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/report/trace_source.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/memory_profile.hpp"

namespace tarn_cli {
namespace {

namespace fs = std::filesystem;

// The callback reports no error of its own: a failed write stays in the stream's state, and
// write_output meets it when it closes the file.
tarn::Result<fs::path> write_text(const fs::path& folder, std::string_view name, const std::string& text) {
  return write_output(folder, name, [&](std::ostream& out) -> tarn::Result<void> {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return {};
  });
}

// What each family wrote, and what the page shows of it.
struct ProfileOutputs {
  // Paths in the order written, trace first; make_reports puts them ahead of the memory files.
  std::vector<fs::path> files;
  // Filled by the trace writer; its counts of tracks, slices and unplaced samples end up in
  // ReportResult.
  tarn_report::TraceSummary trace;
  // The same text as summary.txt, kept so that the caller can print it without reading the file
  // back.
  std::string table;
  std::string attribution_text;
  // The page points at this, at `attribution` and at the opportunity rows, so the struct must
  // outlive the making of the page.
  tarn_report::ProfileSummary summary;
  tarn_report::CardAttribution attribution;
  OpportunityOutputs opportunities;
};

// What the memory family hands back across the thread: its files and the two values the page
// needs. The profile itself is dropped when memory_reports returns.
struct MemoryOutputs {
  std::vector<fs::path> files;
  std::vector<tarn_report::TileUsage> usage;
  // A length, not an address: the window's end minus its start.
  std::uint64_t window_bytes{};
};

// Writes each (name, text) in order, and keeps the paths written.
tarn::Result<void> write_texts(const fs::path& folder,
                               std::initializer_list<std::pair<std::string_view, std::string>> texts,
                               std::vector<fs::path>& files) {
  // The texts are all built before the first is written. A failure stops the loop, and the paths
  // already written stay in `files`.
  for (const auto& [name, text] : texts) {
    const auto written = write_text(folder, name, text);
    if (!written) return std::unexpected(written.error());
    files.push_back(*written);
  }
  return {};
}

// The trace of `source` (`samples` samples) and the kernel summary.
tarn::Result<ProfileOutputs> write_profile(tarn_report::TraceSource& source, std::size_t samples,
                                           const std::function<tarn::Result<tarn_report::ProfileSummary>()>& summarize,
                                           const ReportOptions& options, Progress& progress) {
  // `out` is filled step by step and returned only when all steps succeed; an early return drops
  // it, though files already renamed into place stay on disk.
  ProfileOutputs out;
  progress.step("Writing the trace");
  // An explicit choice wins; otherwise the number of samples decides. The format also carries the
  // file name, and write_output compresses when that name ends in ".gz".
  const tarn_report::TraceFormatName format = options.trace_format.value_or(tarn_report::auto_trace_format(samples));
  const std::string_view trace_name = format.file_name;
  const auto trace = write_output(options.out, trace_name, [&](std::ostream& stream) -> tarn::Result<void> {
    // A gzip file compresses the packets as a whole: they go in as they stand.
    const tarn_report::TraceOptions trace_options{.compress = !format.gzip};
    // The summary is taken out through the captured `out`, since the callback itself can return
    // only success or an error.
    auto written = tarn_report::write_trace(source, stream, format.format, trace_options);
    if (!written) return std::unexpected(written.error());
    out.trace = *written;
    return {};
  });
  if (!trace) return std::unexpected(trace.error());
  out.files.push_back(*trace);

  progress.step("Summarising the kernels");
  // Called only now, after the trace is written, so a failed summary still leaves the trace file
  // behind.
  auto summary = summarize();
  if (!summary) return std::unexpected(summary.error());
  out.table = tarn_report::summary_table(*summary);
  if (auto written = write_texts(
          options.out, {{"summary.txt", out.table}, {"summary.csv", tarn_report::summary_csv(*summary)}}, out.files);
      !written) {
    return std::unexpected(written.error());
  }
  // Moved last: the table and the CSV above are both made from `*summary`.
  out.summary = std::move(*summary);
  return out;
}

// The decoded profile: the trace, the kernel summary and the attribution
// of the card's time, read from the card's compact form, which holds each
// text once and no record per step.
tarn::Result<ProfileOutputs> profile_reports(const tarn_capture::Capture& capture, const ReportOptions& options,
                                             Progress& progress) {
  progress.step("Decoding the cycle counters");
  const tarn_runtime::LayoutCard& card = capture.profile;
  // A view of the capture's bytes, not a copy; the capture must stay unchanged while it is
  // decoded.
  const auto output = std::as_bytes(std::span(capture.host_result));
  const auto samples = tarn_runtime::decode_card(card.card, card.layout, output, capture.clock_hz);
  if (!samples) return std::unexpected(samples.error());
  // The source is given the card, the layout and the samples, which all live until this function
  // returns, longer than the trace needs them.
  tarn_report::CardTraceSource source(card.card, card.layout, *samples);
  // The lambda may capture by reference because write_profile calls it before returning.
  auto out = write_profile(
      source, samples->size(), [&] { return tarn_report::summarize_profile(card.card, *samples); }, options, progress);
  if (!out) return out;

  progress.step("Attributing the card's time");
  auto attribution = tarn_report::attribute_card(card.card, card.layout, *samples, {.threads = 0});
  if (!attribution) return std::unexpected(attribution.error());
  // Kept as well as written: attribution.txt and ReportResult carry the same text.
  out->attribution_text = tarn_report::attribution_text(*attribution);
  if (auto written =
          write_texts(options.out,
                      {{"attribution.csv", tarn_report::attribution_csv(*attribution)},
                       {"syncs.csv", tarn_report::syncs_csv(*attribution)},
                       {"critical-path.csv", tarn_report::critical_path_csv(*attribution)},
                       {"attribution.txt", out->attribution_text},
                       {"card-wait.svg", tarn_report::card_share_svg(*attribution, tarn_report::CardShare::Wait)}},
                      out->files);
      !written) {
    return std::unexpected(written.error());
  }
  // From here `*attribution` is moved from; the CSV files and the wait map had to be made before
  // this.
  out->attribution = std::move(*attribution);

  progress.step("Working out what would help most");
  // This step uses the samples again, so they are kept until here, and it is given the same file
  // list as the steps before it.
  auto opportunities = opportunity_reports(card, *samples, options.out, out->files);
  if (!opportunities) return std::unexpected(opportunities.error());
  out->opportunities = std::move(*opportunities);
  return out;
}

// The allocator's memory profile: JSON, the card's tiles, and the maps.
tarn::Result<MemoryOutputs> memory_reports(const tarn_runtime::ExecutableGraph& graph, const ReportOptions& options,
                                           Progress& progress) {
  // Runs on the memory thread when there is one, so the step is recorded for that thread and not
  // for the one running the profile reports.
  progress.step("Taking the memory profile");
  // One thread: the profile reports take the other core meanwhile.
  const auto memory = tarn_runtime::allocator_memory_profile(graph, {.threads = 1});
  if (!memory) return std::unexpected(memory.error());
  const tarn_report::MemoryMapOptions map_options{.runtime_end = options.runtime_end};

  MemoryOutputs outputs;
  std::vector<fs::path>& files = outputs.files;
  // Records a successful path and tells whether there was one. On false the caller returns the
  // error itself, since the lambda cannot leave memory_reports.
  const auto keep = [&](const tarn::Result<fs::path>& written) -> bool {
    if (written) files.push_back(*written);
    return written.has_value();
  };
  // Streamed straight into the file, unlike the CSV and SVG texts below, which are built in memory
  // first.
  auto json = write_output(options.out, "memory.json",
                           [&](std::ostream& out) { return tarn_report::write_memory_json(*memory, out); });
  if (!keep(json)) return std::unexpected(json.error());
  progress.step("Drawing the memory maps");
  auto usage = tarn_report::memory_usage(*memory, map_options);
  auto tiles = write_text(options.out, "card-tiles.csv", tarn_report::memory_usage_csv(usage));
  if (!keep(tiles)) return std::unexpected(tiles.error());
  auto card = write_text(options.out, "card.svg", tarn_report::card_memory_svg(*memory, map_options));
  if (!keep(card)) return std::unexpected(card.error());

  // The requested tile wins. A requested tile that cannot be drawn is an error and is not replaced
  // by the busiest one.
  std::optional<std::uint16_t> tile = options.tile;
  if (!tile) {
    // peak_tile gives a position in `usage`, not a tile number: if position 2 holds logical tile
    // 7, the map drawn is tile 7's. With no peak, `tile` stays empty.
    if (const auto peak = tarn_report::peak_tile(usage)) tile = usage[*peak].logical_tile;
  }
  // Without a tile the map is left out and the reports still succeed. Tile 7 would give
  // "tile-7.svg".
  if (tile) {
    const auto svg = tarn_report::tile_memory_svg(*memory, *tile, map_options);
    if (!svg) return std::unexpected(svg.error());
    auto map = write_text(options.out, "tile-" + std::to_string(*tile) + ".svg", *svg);
    if (!keep(map)) return std::unexpected(map.error());
  }
  const auto window = tarn_report::memory_window(*memory);
  // A window from 100 to 400 gives 300 bytes.
  outputs.window_bytes = window.end - window.start;
  // Moved only now, as the CSV and the choice of the peak tile both read `usage`.
  outputs.usage = std::move(usage);
  return outputs;
}

}  // namespace

// Returns the final path, and only after the close has succeeded, so a path in a file list names a
// finished file. The folder is not created here.
tarn::Result<fs::path> write_output(const fs::path& folder, std::string_view name,
                                    const std::function<tarn::Result<void>(std::ostream&)>& write) {
  const fs::path target = folder / name;
  // The file goes under a temporary name and is renamed into place only
  // once closed without error; dropped on a failure, it leaves nothing.
  auto file = tarn_report::OutputFile::open(target);
  if (!file) return std::unexpected(file.error());
  if (const auto written = write(file->stream()); !written) {
    // A writer sees only that its stream failed; the file knows the
    // system's reason ("No space left on device") and names itself.
    if (file->stream().fail()) {
      if (auto closed = file->close(); !closed) return std::unexpected(closed.error());
    }
    return std::unexpected(written.error());
  }
  // This close puts the file in place, so its error counts as much as a failed write: buffered
  // data may meet a full disk only here.
  if (auto closed = file->close(); !closed) return std::unexpected(closed.error());
  return target;
}

// Both threads report to the one `progress`, whose step() takes a lock; the line shown is that of
// whichever spoke last. When both families fail, the profile's error is the one returned.
tarn::Result<ReportResult> make_reports(const tarn_capture::Capture& capture, const ReportOptions& options,
                                        Progress& progress) {
  // The two families share nothing but the read-only capture.
  const auto memory_family = [&] {
    // Only exceptions need this. An error value returns through the future with its own message,
    // while an exception is rethrown by get() on a thread whose own step is a different one.
    try {
      return memory_reports(capture.graph, options, progress);
    } catch (...) {
      // The failure is reported on the calling thread: it names this step.
      mark_failed_step();
      throw;
    }
  };
  // Declared before the profile runs: if profile_reports throws, the destructor of a future from
  // std::async waits for its thread, so the references that thread holds stay valid until it ends.
  std::future<tarn::Result<MemoryOutputs>> memory;
  try {
    // launch::async insists on a thread and throws std::system_error when none can start. The
    // deferred call in the handler runs inside get() instead, on this thread.
    memory = std::async(std::launch::async, memory_family);
  } catch (const std::system_error&) {
    // No thread to be had (a process at its limits): one after the other.
    memory = std::async(std::launch::deferred, memory_family);
  }
  auto profile = profile_reports(capture, options, progress);
  // Joined before either result is checked, so an error in the profile still waits for the memory
  // files. An exception from the memory family is rethrown here.
  auto memory_outputs = memory.get();
  if (!profile) return std::unexpected(profile.error());
  if (!memory_outputs) return std::unexpected(memory_outputs.error());

  ReportResult result;
  result.files = std::move(profile->files);
  result.files.insert(result.files.end(), memory_outputs->files.begin(), memory_outputs->files.end());

  // Last, as it shows both families' results and links every file.
  progress.step("Making the report page");
  // The page holds pointers into `profile` and `memory_outputs`. The moves before and after take
  // only members it does not point to.
  tarn_report::ReportPage page{.title = options.title,
                               .summary = &profile->summary,
                               .attribution = &profile->attribution,
                               .memory = &memory_outputs->usage,
                               .opportunities = &profile->opportunities.rows,
                               .memory_window_bytes = memory_outputs->window_bytes};
  // Bare names, since index.html lies in the same folder. It is added to result.files only after
  // the page is made, so the page does not link itself.
  for (const auto& file : result.files) page.files.push_back(file.filename().string());
  auto index = write_text(options.out, "index.html", tarn_report::report_page(page));
  if (!index) return std::unexpected(index.error());
  result.files.push_back(*index);
  result.tracks = profile->trace.tracks;
  result.slices = profile->trace.slices;
  result.unplaced_samples = profile->trace.unplaced_samples;
  result.summary_table = std::move(profile->table);
  result.attribution_text = std::move(profile->attribution_text);
  const auto top = tarn_report::table::top_opportunity(profile->opportunities.rows);
  result.top_opportunity = top.line();
  // With a file the line ends in its path, as in "... (out/x.csv)"; without one it stands alone.
  if (!top.file.empty()) result.top_opportunity.append(" (").append((options.out / top.file).string()).append(")");
  return result;
}

}  // namespace tarn_cli
