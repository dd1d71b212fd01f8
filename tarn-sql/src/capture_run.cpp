/*
 * Computes the analyses of one capture on demand and keeps each result, so that several tables
 * over one record share the work. The accessors each ask a Once slot, and some slots feed others:
 * the memory profile leads to tile usage and then card tiles, and also to the regions, while the
 * replay leads to the opportunity rows. The slots take no lock, so only one thread at a time may
 * ask a run for them. load_capture stands apart: it reads a capture from disk and decodes its
 * samples.
 */
#include "tarn/sql/capture_run.hpp"

#include <span>
#include <utility>

#include "tarn/capture/capture.hpp"
#include "tarn/report/replay.hpp"
#include "tarn/report/replay_opportunities.hpp"
#include "tarn/runtime/memory_profile.hpp"

namespace tarn_sql {

// An analysis made once: its record, or the error it gave.
template <class T>
class Once {
 public:
  template <class Make>
  tarn::Result<const T*> get(const Make& make) {
    // An error is kept like a record, so a failed analysis is not tried again and gives the same
    // error each time. If `make` throws, the slot stays empty and the next call starts over.
    if (!made_) made_.emplace(make());
    if (!*made_) return std::unexpected(made_->error());
    // Points into made_, which is never filled twice: the pointer holds as long as this slot does.
    return &**made_;
  }

 private:
  std::optional<tarn::Result<T>> made_;
};

struct CaptureRun::Analyses {
  Once<tarn_report::ProfileSummary> summary;
  Once<tarn_report::CardAttribution> attribution;
  Once<tarn_package::memory_profile::MemoryProfile> memory;
  Once<std::vector<tarn_report::TileUsage>> usage;
  Once<tarn_report::table::CardTiles> card_tiles;
  Once<tarn_report::table::MemoryRegions> regions;
  Once<tarn_report::ReplayOpportunities> replayed;
  Once<tarn_report::table::OpportunityRows> opportunities;
};

CaptureRun::CaptureRun(CaptureParts parts, RunOptions options)
    : parts_(parts), options_(options), analyses_(std::make_unique<Analyses>()) {}

// Defaulted here, where Analyses is complete, because the unique_ptr must be able to delete it.
CaptureRun::~CaptureRun() = default;

tarn::Result<const tarn_report::ProfileSummary*> CaptureRun::summary() {
  return analyses_->summary.get([&] { return tarn_report::summarize_profile(card(), samples()); });
}

tarn::Result<const tarn_report::CardAttribution*> CaptureRun::attribution() {
  return analyses_->attribution.get([&] {
    return tarn_report::attribute_card(card(), parts_.profile->layout, samples(), {.threads = options_.threads});
  });
}

tarn::Result<const tarn_package::memory_profile::MemoryProfile*> CaptureRun::memory_profile() {
  return analyses_->memory.get(
      [&] { return tarn_runtime::allocator_memory_profile(*parts_.graph, {.threads = options_.threads}); });
}

tarn::Result<const tarn_report::table::CardTiles*> CaptureRun::card_tiles() {
  // Two slots in a chain: the usage slot also takes over an error of the memory profile, so a
  // later call stops here without asking for the profile again.
  const auto usage = analyses_->usage.get([&]() -> tarn::Result<std::vector<tarn_report::TileUsage>> {
    const auto profile = memory_profile();
    if (!profile) return std::unexpected(profile.error());
    return tarn_report::memory_usage(**profile, {});
  });
  if (!usage) return std::unexpected(usage.error());
  return analyses_->card_tiles.get(
      [&]() -> tarn::Result<tarn_report::table::CardTiles> { return tarn_report::table::card_tiles(**usage); });
}

tarn::Result<const tarn_report::table::MemoryRegions*> CaptureRun::memory_regions() {
  const auto profile = memory_profile();
  if (!profile) return std::unexpected(profile.error());
  return analyses_->regions.get([&]() -> tarn::Result<tarn_report::table::MemoryRegions> {
    return tarn_report::table::memory_regions(**profile);
  });
}

tarn::Result<const tarn_report::table::OpportunityRows*> CaptureRun::opportunities() {
  // The index lives only inside this call; what stays is the replay's result, from which the rows
  // are made in a second slot.
  const auto replayed = analyses_->replayed.get([&]() -> tarn::Result<tarn_report::ReplayOpportunities> {
    const auto index =
        tarn_report::index_replay(card(), parts_.profile->layout, samples(), {.threads = options_.threads});
    if (!index) return std::unexpected(index.error());
    return tarn_report::replay_opportunities(*index, {.threads = options_.threads});
  });
  if (!replayed) return std::unexpected(replayed.error());
  return analyses_->opportunities.get([&]() -> tarn::Result<tarn_report::table::OpportunityRows> {
    return tarn_report::table::opportunity_rows(**replayed, parts_.profile->layout);
  });
}

tarn::Result<std::unique_ptr<LoadedCapture>> load_capture(const std::filesystem::path& path, std::size_t threads) {
  auto read = tarn_capture::read_capture(path, {.threads = threads});
  if (!read) return std::unexpected(read.error());
  // Decoding reads the card and the layout inside `read`, so it must come before the profile is
  // moved out below.
  auto samples = tarn_runtime::decode_card(read->profile.card, read->profile.layout,
                                           std::as_bytes(std::span(read->host_result)), read->clock_hz);
  if (!samples) return std::unexpected(samples.error());
  auto loaded = std::make_unique<LoadedCapture>();
  loaded->graph = std::move(read->graph);
  loaded->profile = std::move(read->profile);
  loaded->samples = std::move(*samples);
  return loaded;
}

}  // namespace tarn_sql
