// tarn._capture: captures read in C++, decoded once, and handed to the
// package's Python layer (tarn/capture.py) as columns. Large columns are
// NumPy arrays over buffers built here, each owned by its array's base, so
// that they outlive the capture; small tables come as lists. Reading,
// decoding and building run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_tables.hpp"
#include "error_translation.hpp"
#include "numpy_column.hpp"
#include "report_tables.hpp"
#include "sql_columns.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/attribution_csv.hpp"
#include "tarn/report/card_diff.hpp"
#include "tarn/report/diff_csv.hpp"
#include "tarn/report/diff_json.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/report/kernel_summary_csv.hpp"
#include "tarn/report/report_tables.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"
#include "tarn/runtime/memory_profile.hpp"
#include "tarn/sql/database.hpp"
#include "tarn/synthetic/synthetic_card.hpp"
#include "whatif_tables.hpp"

namespace py = pybind11;

namespace {

using tarn_python::CodeColumn;
using tarn_python::Column;
using tarn_python::numpy_column;
using tarn_python::table_columns;
namespace table = tarn_report::table;

template <class T>
T value_or_raise(tarn::Result<T> result) {
  if (!result) tarn_python::raise(std::move(result.error()));
  return std::move(*result);
}

void check_or_raise(const tarn::Result<void>& result) {
  if (!result) tarn_python::raise(result.error());
}

// A capture read and its counters decoded; the host result is dropped once
// decoded, as nothing reads it again.
struct LoadedCapture {
  std::string path;
  tarn_runtime::ExecutableGraph graph;
  tarn_runtime::LayoutCard profile;
  std::uint64_t clock_hz{};
  std::uint64_t host_result_bytes{};
  tarn_runtime::CardSamples samples;
  // The tables of SQL queries, with their analyses made once: made by the
  // first query.
  std::unique_ptr<tarn_sql::CaptureRun> sql_run;
};

// A capture read and nothing more: what the benchmark holds the Python
// layer's read against.
struct ReadCapture {
  tarn_capture::Capture capture;
};

// The errors are raised as C++ exceptions, which need no GIL; the
// translator makes them Python's once the GIL is back.
std::shared_ptr<LoadedCapture> load(const std::string& path, std::size_t threads) {
  auto loaded = std::make_shared<LoadedCapture>();
  py::gil_scoped_release release;
  auto read = value_or_raise(tarn_capture::read_capture(path, {.threads = threads}));
  loaded->samples = value_or_raise(tarn_runtime::decode_card(
      read.profile.card, read.profile.layout, std::as_bytes(std::span(read.host_result)), read.clock_hz));
  loaded->path = path;
  loaded->graph = std::move(read.graph);
  loaded->profile = std::move(read.profile);
  loaded->clock_hz = read.clock_hz;
  loaded->host_result_bytes = read.host_result.size();
  return loaded;
}

std::unique_ptr<ReadCapture> read_only(const std::string& path, std::size_t threads) {
  auto read = std::make_unique<ReadCapture>();
  py::gil_scoped_release release;
  read->capture = value_or_raise(tarn_capture::read_capture(path, {.threads = threads}));
  return read;
}

// ---- Columns as NumPy arrays ------------------------------------------------

const char* code_dtype(unsigned width) {
  switch (width) {
    case 1:
      return "int8";
    case 2:
      return "int16";
    case 4:
      return "int32";
    default:
      return "int64";
  }
}

// (codes, categories) for pd.Categorical.from_codes.
py::tuple numpy_codes(CodeColumn&& column) {
  py::capsule owner(column.data.get(), [](void* data) { delete[] static_cast<std::byte*>(data); });
  std::byte* data = column.data.release();
  py::array codes(py::dtype(code_dtype(column.width)), {column.size}, {static_cast<std::size_t>(column.width)}, data,
                  owner);
  return py::make_tuple(codes, py::cast(column.categories));
}

py::dict step_columns(const LoadedCapture& capture, std::size_t threads) {
  std::optional<tarn::Result<tarn_python::StepTable>> built;
  {
    py::gil_scoped_release release;
    built = tarn_python::step_table(capture.profile.card, capture.samples, {.threads = threads});
  }
  tarn_python::StepTable table = value_or_raise(std::move(*built));
  py::dict columns;
  columns["tile"] = numpy_column(std::move(table.tile));
  columns["index"] = numpy_column(std::move(table.index));
  columns["phase"] = numpy_column(std::move(table.phase));
  columns["epoch"] = numpy_column(std::move(table.epoch));
  columns["kind"] = numpy_codes(std::move(table.kind));
  columns["operation"] = numpy_codes(std::move(table.operation));
  columns["kernel"] = numpy_codes(std::move(table.kernel));
  columns["start"] = numpy_column(std::move(table.start));
  columns["end"] = numpy_column(std::move(table.end));
  columns["cycles"] = numpy_column(std::move(table.cycles));
  columns["unplaced"] = table.unplaced;
  return columns;
}

py::dict metadata_columns(const LoadedCapture& capture, std::size_t threads) {
  std::optional<tarn_python::MetadataTable> built;
  {
    py::gil_scoped_release release;
    built = tarn_python::metadata_table(capture.profile.card, {.threads = threads});
  }
  py::dict columns;
  columns["step"] = numpy_column(std::move(built->step));
  columns["name"] = numpy_codes(std::move(built->name));
  columns["value"] = numpy_codes(std::move(built->value));
  return columns;
}

py::dict memory_columns(const LoadedCapture& capture, std::size_t threads) {
  std::optional<tarn::Result<tarn_package::memory_profile::MemoryProfile>> profiled;
  {
    py::gil_scoped_release release;
    profiled = tarn_runtime::allocator_memory_profile(capture.graph, {.threads = threads});
  }
  const auto profile = value_or_raise(std::move(*profiled));
  std::size_t rows = 0;
  for (const auto& tile : profile.tiles) rows += tile.regions.size();
  Column<std::uint16_t> logical(rows);
  Column<std::uint16_t> physical(rows);
  Column<std::uint32_t> address(rows);
  Column<std::uint32_t> size(rows);
  Column<std::uint64_t> live_from(rows);
  Column<std::uint64_t> live_until(rows);
  Column<std::uint64_t> tensor(rows);
  Column<bool> no_tensor(rows);
  CodeColumn category;
  std::vector<std::int64_t> category_codes;
  category_codes.reserve(rows);
  py::list names(rows);
  std::size_t row = 0;
  for (const auto& tile : profile.tiles) {
    for (const auto& region : tile.regions) {
      logical.data[row] = tile.logical_tile;
      physical.data[row] = tile.physical_tile;
      address.data[row] = region.address;
      size.data[row] = region.size;
      live_from.data[row] = region.live_from;
      live_until.data[row] = region.live_until;
      tensor.data[row] = region.tensor.value_or(0);
      no_tensor.data[row] = !region.tensor.has_value();
      auto known = std::find(category.categories.begin(), category.categories.end(), region.category);
      if (known == category.categories.end()) known = category.categories.insert(known, region.category);
      category_codes.push_back(known - category.categories.begin());
      names[row] = py::str(region.name);
      ++row;
    }
  }
  category.allocate(rows);
  for (std::size_t n = 0; n < rows; ++n) category.set(n, category_codes[n]);
  py::dict columns;
  columns["tile"] = numpy_column(std::move(logical));
  columns["physical_tile"] = numpy_column(std::move(physical));
  columns["address"] = numpy_column(std::move(address));
  columns["size"] = numpy_column(std::move(size));
  columns["live_from"] = numpy_column(std::move(live_from));
  columns["live_until"] = numpy_column(std::move(live_until));
  columns["category"] = numpy_codes(std::move(category));
  columns["name"] = std::move(names);
  columns["tensor"] = py::make_tuple(numpy_column(std::move(tensor)), numpy_column(std::move(no_tensor)));
  columns["memory_base"] = profile.memory_base;
  columns["memory_size"] = profile.memory_size;
  return columns;
}

// ---- Report tables, as tarn-report declares them ----------------------------------

tarn_report::ProfileSummary summarize(const LoadedCapture& capture) {
  std::optional<tarn::Result<tarn_report::ProfileSummary>> summary;
  {
    py::gil_scoped_release release;
    summary = tarn_report::summarize_profile(capture.profile.card, capture.samples);
  }
  return value_or_raise(std::move(*summary));
}

py::list summary_table(const LoadedCapture& capture) { return table_columns(table::kSummary, summarize(capture)); }

tarn_report::CardAttribution attribute(const LoadedCapture& capture, std::size_t threads) {
  std::optional<tarn::Result<tarn_report::CardAttribution>> attribution;
  {
    py::gil_scoped_release release;
    attribution = tarn_report::attribute_card(capture.profile.card, capture.profile.layout, capture.samples,
                                              {.threads = threads});
  }
  return value_or_raise(std::move(*attribution));
}

py::dict attribution_tables(const LoadedCapture& capture, std::size_t threads) {
  const tarn_report::CardAttribution attribution = attribute(capture, threads);
  const auto& path = attribution.critical_path;
  py::dict result;
  result["tiles"] = table_columns(table::kAttribution, attribution);
  result["syncs"] = table_columns(table::kSyncs, attribution);
  result["critical_path"] = table_columns(table::kCriticalPath, attribution);
  result["gating_kernels"] = table_columns(table::kGatingKernels, attribution);
  result["samples"] = attribution.samples;
  result["wait_cycles"] = attribution.wait_cycles();
  result["span_cycles"] = attribution.span_cycles();
  result["wait_share"] = attribution.wait_share();
  result["path_length_cycles"] = path.length_cycles;
  result["path_run_cycles"] = path.run_cycles;
  result["path_gap_cycles"] = path.gap_cycles;
  result["card_cycles"] = path.card_cycles;
  return result;
}

// The CSV files tarn report writes, for the tests that hold the tables to them.
py::tuple report_csvs(const LoadedCapture& capture, std::size_t threads) {
  const auto summary = summarize(capture);
  const auto attribution = attribute(capture, threads);
  return py::make_tuple(tarn_report::summary_csv(summary), tarn_report::attribution_csv(attribution),
                        tarn_report::syncs_csv(attribution), tarn_report::critical_path_csv(attribution));
}

// ---- Two runs compared -----------------------------------------------------------

using Captures = std::vector<std::shared_ptr<LoadedCapture>>;

tarn_report::CardDiff compare(const Captures& base, const Captures& next, double threshold, std::uint64_t min_cycles,
                              std::size_t threads) {
  const auto views = [](const Captures& side) {
    std::vector<tarn_report::RunView> runs;
    for (const auto& capture : side) {
      runs.push_back({capture->profile.card, capture->profile.layout, capture->samples});
    }
    return runs;
  };
  const auto base_runs = views(base);
  const auto new_runs = views(next);
  std::optional<tarn::Result<tarn_report::CardDiff>> diff;
  {
    py::gil_scoped_release release;
    diff = tarn_report::diff_cards(base_runs, new_runs,
                                   {.threshold_percent = threshold, .min_cycles = min_cycles, .threads = threads});
  }
  return value_or_raise(std::move(*diff));
}

py::dict diff_tables(const Captures& base, const Captures& next, double threshold, std::uint64_t min_cycles,
                     std::size_t threads) {
  const tarn_report::CardDiff diff = compare(base, next, threshold, min_cycles, threads);
  py::dict result;
  result["kernels"] = table_columns(table::kDiffKernels, diff);
  result["kernel_tiles"] = table_columns(table::kDiffKernelTiles, table::kernel_tile_rows(diff));
  result["tiles"] = table_columns(table::kDiffTiles, diff);
  result["syncs"] = table_columns(table::kDiffSyncs, diff);
  result["critical_path"] = table_columns(table::kDiffPath, diff);
  result["unmatched"] = table_columns(table::kDiffUnmatched, diff);
  result["verdict"] = diff.regressions() > 0 ? "regression" : "ok";
  result["regressions"] = diff.regressions();
  result["improvements"] = diff.improvements();
  result["base_runs"] = diff.runs.base;
  result["new_runs"] = diff.runs.next;
  result["matched_steps"] = diff.matched_steps;
  result["unmatched_base_steps"] = diff.unmatched_steps.base;
  result["unmatched_new_steps"] = diff.unmatched_steps.next;
  result["clock_hz"] = diff.time_base.clock_hz;
  result["base_path_length_cycles"] = diff.critical_path.length_cycles.base;
  result["new_path_length_cycles"] = diff.critical_path.length_cycles.next;
  result["base_run_cycles"] = diff.critical_path.run_cycles.base;
  result["new_run_cycles"] = diff.critical_path.run_cycles.next;
  return result;
}

// diff.json and diff's CSV as tarn diff writes them, for the tests.
py::tuple diff_documents(const Captures& base, const Captures& next, double threshold, std::uint64_t min_cycles,
                         std::size_t threads) {
  const tarn_report::CardDiff diff = compare(base, next, threshold, min_cycles, threads);
  return py::make_tuple(tarn_report::diff_json(diff), tarn_report::diff_csv(diff));
}

// Every report table's columns, (name, dtype, doc) each, by table name.
py::dict schemas() {
  py::dict out;
  table::for_each_table([&](const auto& declared) {
    out[py::str(declared.name.data(), declared.name.size())] = tarn_python::table_schema(declared);
  });
  return out;
}

// ---- SQL over captures -----------------------------------------------------------

// One query over captures, each the schema of its name (tarn-sql), without
// the GIL; the result is its last statement's columns. Queries run one at a
// time in the process: a capture's tables make their analyses on first use.
py::list run_sql(const Captures& captures, const std::vector<std::string>& names, const std::string& query,
                 double timeout, std::uint64_t max_rows, std::size_t threads) {
  static std::mutex one_at_a_time;
  if (captures.size() != names.size()) tarn_python::raise(tarn::Error("one schema name per capture"));
  tarn_python::SqlColumns columns;
  std::optional<tarn::Result<void>> done;
  {
    py::gil_scoped_release release;
    const std::lock_guard lock(one_at_a_time);
    std::vector<tarn_sql::NamedRun> runs;
    for (std::size_t i = 0; i < captures.size(); ++i) {
      auto& capture = *captures[i];
      if (!capture.sql_run) {
        capture.sql_run = std::make_unique<tarn_sql::CaptureRun>(
            tarn_sql::CaptureParts{&capture.graph, &capture.profile, &capture.samples},
            tarn_sql::RunOptions{.threads = threads});
      }
      runs.push_back({names[i], capture.sql_run.get()});
    }
    auto db = tarn_sql::Database::open(runs);
    if (!db) {
      done = std::unexpected(db.error());
    } else {
      done = db->execute(query, columns, {.timeout = std::chrono::duration<double>(timeout), .max_rows = max_rows});
    }
  }
  check_or_raise(*done);
  return columns.take();
}

// ---- The demo's capture -------------------------------------------------------------

void write_demo(const std::string& path, std::size_t tiles, std::size_t layers, std::uint64_t clock_hz,
                std::uint64_t seed, std::optional<std::uint64_t> imbalance, std::size_t threads) {
  if (tiles < 1 || tiles > 1472)
    tarn_python::raise(tarn::Error("tiles must lie in 1 ... 1472, got " + std::to_string(tiles)));
  if (layers < 1 || layers > 10000) {
    tarn_python::raise(tarn::Error("layers must lie in 1 ... 10000, got " + std::to_string(layers)));
  }
  if (clock_hz == 0) tarn_python::raise(tarn::Error("the clock must be positive"));
  std::optional<tarn::Result<void>> written;
  {
    py::gil_scoped_release release;
    tarn_synthetic_card::RunVariation variation;
    if (imbalance) variation = tarn_synthetic_card::imbalance_variation(*imbalance, tiles, layers);
    variation.seed = seed;
    const auto program = tarn_synthetic_card::synthetic_program(tiles, layers);
    if (auto checked = tarn_synthetic_card::check_variation(variation, program.programs.size(), layers); !checked) {
      written = std::move(checked);
    } else {
      auto run =
          tarn_synthetic_card::simulate_card_run(program, threads, tarn_synthetic_card::kFirstCounter, variation);
      const tarn_capture::Capture capture{.graph = program.graph,
                                          .profile = {std::move(run.card), std::move(run.layout)},
                                          .clock_hz = clock_hz,
                                          .host_result_path = "host-result.bin",
                                          .host_result = std::move(run.host_result)};
      written = tarn_capture::write_capture(path, capture, {.threads = threads});
    }
  }
  check_or_raise(*written);
}

}  // namespace

PYBIND11_MODULE(_capture, module) {
  module.doc() = "Captures read and decoded in C++, as columns for tarn.capture; use tarn.read_capture.";
  tarn_python::register_error_translator();

  py::class_<LoadedCapture, std::shared_ptr<LoadedCapture>>(module, "LoadedCapture",
                                                            "A capture read, its counters decoded.")
      .def_readonly("path", &LoadedCapture::path)
      .def_readonly("clock_hz", &LoadedCapture::clock_hz)
      .def_readonly("host_result_bytes", &LoadedCapture::host_result_bytes)
      .def_property_readonly("tiles", [](const LoadedCapture& c) { return c.profile.card.tile_count(); })
      .def_property_readonly("samples", [](const LoadedCapture& c) { return c.samples.size(); })
      .def("step_columns", &step_columns, py::arg("threads") = 0,
           "The step table's columns: arrays, and (codes, categories) pairs.")
      .def("metadata_columns", &metadata_columns, py::arg("threads") = 0, "The steps' metadata as a long table.")
      .def("memory_columns", &memory_columns, py::arg("threads") = 0, "The memory profile's regions.")
      .def("summary_table", &summary_table, "summarize_profile's table: (name, dtype, values) per column.")
      .def("attribution_tables", &attribution_tables, py::arg("threads") = 0, "attribute_card's tables and figures.")
      .def("report_csvs", &report_csvs, py::arg("threads") = 0,
           "summary.csv, attribution.csv, syncs.csv and critical-path.csv as tarn report writes them.");

  py::class_<ReadCapture>(module, "ReadCapture", "A capture read into its card, and nothing more.")
      .def_property_readonly("steps", [](const ReadCapture& r) { return r.capture.profile.card.step_count(); });

  module.def("load", &load, py::arg("path"), py::arg("threads") = 0,
             "Reads a capture and decodes its counters; threads=0 uses every core.");
  module.def("read_only", &read_only, py::arg("path"), py::arg("threads") = 0,
             "read_capture alone (the yardstick of the benchmark).");
  module.def("diff_tables", &diff_tables, py::arg("base"), py::arg("new"), py::arg("threshold"), py::arg("min_cycles"),
             py::arg("threads") = 0, "diff_cards' tables and verdict.");
  module.def("diff_documents", &diff_documents, py::arg("base"), py::arg("new"), py::arg("threshold"),
             py::arg("min_cycles"), py::arg("threads") = 0, "diff.json and the diff's CSV as tarn diff writes them.");
  module.def("sql", &run_sql, py::arg("captures"), py::arg("names"), py::arg("query"), py::arg("timeout"),
             py::arg("max_rows"), py::arg("threads") = 0,
             "One SQL query over captures, each the schema of its name: the last statement's columns, "
             "(name, dtype, values) each.");
  module.def("schemas", &schemas, "Every report table's columns: (name, dtype, doc) each, by table name.");
  tarn_python::register_whatif(module, [](py::handle capture) {
    const auto& loaded = capture.cast<const LoadedCapture&>();
    return tarn_python::CardOf{.card = &loaded.profile, .samples = &loaded.samples, .path = loaded.path};
  });
  module.def("write_demo", &write_demo, py::arg("path"), py::arg("tiles"), py::arg("layers"), py::arg("clock_hz"),
             py::arg("seed"), py::arg("imbalance"), py::arg("threads") = 0,
             "Writes the capture of tarn demo's synthetic card.");
}
