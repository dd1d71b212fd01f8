// One capture as the SQL tables read it: its graph, its card and layout
// and its decoded samples (held by the caller, or by a LoadedCapture), and
// the analyses behind the report tables, each made once, when a query
// first names one of its tables, and kept.
//
//   auto loaded = tarn_sql::load_capture("run/capture.jsonl");
//   if (!loaded) return std::unexpected(loaded.error());
//   tarn_sql::CaptureRun run(loaded->parts());
//   auto attribution = run.attribution();  // made now; the next call returns the same record
//
// A CaptureRun is used from one thread at a time (its database's).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/package/memory_profile.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/report/memory_regions_tables.hpp"
#include "tarn/report/memory_usage.hpp"
#include "tarn/report/memory_usage_tables.hpp"
#include "tarn/report/opportunity_tables.hpp"
#include "tarn/runtime/card_profile.hpp"
#include "tarn/runtime/executable_graph.hpp"

namespace tarn_sql {

// What the tables read, held elsewhere; every part must outlive the run.
struct CaptureParts {
  const tarn_runtime::ExecutableGraph* graph{};
  const tarn_runtime::LayoutCard* profile{};
  const tarn_runtime::CardSamples* samples{};
};

struct RunOptions {
  std::size_t threads{0};  // of the attribution and the memory profile; 0: every core
};

class CaptureRun {
 public:
  explicit CaptureRun(CaptureParts parts, RunOptions options = {});
  CaptureRun(const CaptureRun&) = delete;
  CaptureRun& operator=(const CaptureRun&) = delete;
  ~CaptureRun();

  [[nodiscard]] const tarn_runtime::CardProfile& card() const noexcept { return parts_.profile->card; }
  [[nodiscard]] const tarn_runtime::CardSamples& samples() const noexcept { return *parts_.samples; }

  // The analyses, made on the first call; a failure is kept and given again.
  [[nodiscard]] tarn::Result<const tarn_report::ProfileSummary*> summary();
  [[nodiscard]] tarn::Result<const tarn_report::CardAttribution*> attribution();
  [[nodiscard]] tarn::Result<const tarn_package::memory_profile::MemoryProfile*> memory_profile();
  // The card's tiles by memory as card-tiles.csv has them (no runtime image).
  [[nodiscard]] tarn::Result<const tarn_report::table::CardTiles*> card_tiles();
  [[nodiscard]] tarn::Result<const tarn_report::table::MemoryRegions*> memory_regions();
  // What would help most (opportunities.csv and opportunity-tiles.csv):
  // the card replayed from its own counters.
  [[nodiscard]] tarn::Result<const tarn_report::table::OpportunityRows*> opportunities();

 private:
  struct Analyses;
  CaptureParts parts_;
  RunOptions options_;
  std::unique_ptr<Analyses> analyses_;
};

// A capture read from its file with its counters decoded; the host result
// is dropped once decoded, as nothing reads it again.
struct LoadedCapture {
  tarn_runtime::ExecutableGraph graph;
  tarn_runtime::LayoutCard profile;
  tarn_runtime::CardSamples samples;

  [[nodiscard]] CaptureParts parts() const noexcept { return {&graph, &profile, &samples}; }
};

// Errors are read_capture's and decode_card's, with their texts.
[[nodiscard]] tarn::Result<std::unique_ptr<LoadedCapture>> load_capture(const std::filesystem::path& path,
                                                                        std::size_t threads = 0);

}  // namespace tarn_sql
