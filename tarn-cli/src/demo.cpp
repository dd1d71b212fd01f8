#include "demo.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarn/base/factor_text.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/schedule_index.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace tarn_cli {
namespace {

tarn::Error usage(std::string message) { return tarn::Error(tarn::ErrorKind::InvalidInput, std::move(message)); }

}  // namespace

tarn::Result<tarn_synthetic_card::Slowdown> parse_slowdown(std::string_view text) {
  const std::size_t at = text.find('@');
  const std::string_view head = text.substr(0, at);
  const std::size_t colon = head.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || (at != std::string_view::npos && at + 1 == text.size())) {
    return std::unexpected(usage("expected KERNEL:FACTOR[@TILES], found \"" + std::string(text) + "\""));
  }
  tarn_synthetic_card::Slowdown slowdown;
  slowdown.kernel = std::string(head.substr(0, colon));
  if (slowdown.kernel != tarn_synthetic_card::kGemmKernel && slowdown.kernel != tarn_synthetic_card::kGeluKernel) {
    return std::unexpected(usage("kernel \"" + slowdown.kernel +
                                 "\" is not one of the demo's: " + std::string(tarn_synthetic_card::kGemmKernel) +
                                 ", " + std::string(tarn_synthetic_card::kGeluKernel)));
  }
  const std::string_view factor = head.substr(colon + 1);
  const auto fraction = tarn::text::parse_factor(factor);
  if (!fraction) {
    return std::unexpected(usage("factor \"" + std::string(factor) + "\" is not a decimal such as 2, 1.5 or 1.25"));
  }
  slowdown.numerator = fraction->numerator;
  slowdown.denominator = fraction->denominator;
  if (at == std::string_view::npos) return slowdown;

  auto ranges = tarn::text::parse_tile_list(text.substr(at + 1));
  if (!ranges) return std::unexpected(ranges.error());
  // A tile past the largest card is past any run's tiles: a range is cut
  // just past the card, so that its first such tile is still named.
  constexpr std::size_t kPastTheCard = tarn_exchange::kHb40TileCount;
  for (const auto& range : *ranges) {
    const std::size_t last = std::min(range.last, std::max(range.first, kPastTheCard));
    for (std::size_t tile = range.first; tile <= last; ++tile) slowdown.tiles.push_back(tile);
  }
  return slowdown;
}

tarn::Result<void> write_demo_capture(const std::filesystem::path& path, const DemoOptions& options,
                                      Progress& progress) {
  progress.step("Building a synthetic program of " + std::to_string(options.layers) + " layers on " +
                std::to_string(options.tiles) + " tiles");
  const auto card = tarn_synthetic_card::synthetic_card(options.tiles, options.layers);
  const std::size_t tiles = card.tile_count();
  if (auto checked = tarn_synthetic_card::check_variation(options.variation, tiles, card.layers); !checked) {
    return checked;
  }
  // Indexed once for every chunk's profile.
  const tarn_runtime::ScheduleIndex index(card.graph.schedule);
  // Every tile's counters have their place before any tile is profiled, so
  // the capture's start can state the host result's size.
  const std::vector<std::size_t> step_counts(tiles, card.tile_step_count());
  tarn_synthetic_card::RunSimulation run(step_counts, tarn_synthetic_card::kFirstCounter, options.variation);
  const std::span<const tarn_runtime::CardTileLayout> places = run.layout().tiles;

  auto writer = tarn_capture::CaptureWriter::create(path, card.graph,
                                                    {.clock_hz = options.clock_hz,
                                                     .host_result_path = "host-result.bin",
                                                     .host_result_size = run.host_result_size(),
                                                     .output_offset = run.layout().output_offset,
                                                     .tiles = tiles,
                                                     .steps = tiles * card.tile_step_count()},
                                                    {.threads = options.threads});
  if (!writer) return std::unexpected(writer.error());

  const std::size_t chunk = std::max<std::size_t>(options.chunk_tiles, 1);
  for (std::size_t first = 0; first < tiles; first += chunk) {
    const std::size_t last = std::min(tiles, first + chunk);
    progress.step("Profiling and writing tiles " + std::to_string(first) + " to " + std::to_string(last - 1) + " of " +
                  std::to_string(tiles));
    const auto programs = tarn_synthetic_card::synthetic_programs(card, first, last);
    const auto profiled = tarn_runtime::profile_card(index, programs, tarn_runtime::ProfileGranularity::Step,
                                                     {.threads = options.threads});
    run.add_tiles(profiled);
    if (auto written = writer->write_tiles(profiled, places.subspan(first, last - first)); !written) return written;
  }

  // The counters need every tile's steps: synchronisations end together.
  progress.step("Simulating the run's counters");
  for (std::size_t first = 0; first == 0 || first < tiles; first += chunk) {
    const std::size_t count = std::min(tiles - first, chunk);
    if (auto written = writer->write_host_result(run.host_result_piece(count)); !written) return written;
  }
  progress.step("Writing the capture");
  return writer->commit();
}

}  // namespace tarn_cli
