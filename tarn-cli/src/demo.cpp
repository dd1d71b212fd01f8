#include "demo.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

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

// Digits alone, whole: "017" is 17; none, a sign or anything else fails.
template <class Number>
bool whole_number(std::string_view text, Number& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// "2", "1.5", "1.25" as numerator and denominator in lowest terms, each
// held in 32 bits.
bool decimal_factor(std::string_view text, std::uint32_t& numerator, std::uint32_t& denominator) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  // At most nine decimals: 10^9 is a denominator that 32 bits hold.
  if (point != std::string_view::npos && (fraction.empty() || fraction.size() > 9)) return false;
  std::uint64_t units = 0;
  std::uint64_t parts = 0;
  if (!whole_number(whole, units)) return false;
  if (!fraction.empty() && !whole_number(fraction, parts)) return false;
  std::uint64_t scale = 1;
  for (std::size_t n = 0; n < fraction.size(); ++n) scale *= 10;
  if (units > std::numeric_limits<std::uint32_t>::max()) return false;
  std::uint64_t top = units * scale + parts;
  const std::uint64_t divisor = std::gcd(top, scale);  // scale is at least 1
  top /= divisor;
  const std::uint64_t bottom = scale / divisor;
  if (top > std::numeric_limits<std::uint32_t>::max()) return false;
  numerator = static_cast<std::uint32_t>(top);
  denominator = static_cast<std::uint32_t>(bottom);
  return true;
}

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
  if (!decimal_factor(factor, slowdown.numerator, slowdown.denominator)) {
    return std::unexpected(usage("factor \"" + std::string(factor) + "\" is not a decimal such as 2, 1.5 or 1.25"));
  }
  if (at == std::string_view::npos) return slowdown;

  const std::string_view list = text.substr(at + 1);
  const auto not_a_list = [&] {
    return std::unexpected(
        usage("tiles \"" + std::string(list) + "\" are not a list of tiles and ranges such as 5,17,100-103"));
  };
  // A tile past the largest card is past any run's tiles: a range is cut
  // just past the card, so that its first such tile is still named.
  constexpr std::size_t kPastTheCard = tarn_exchange::kHb40TileCount;
  for (std::size_t from = 0; from <= list.size();) {
    std::size_t to = list.find(',', from);
    if (to == std::string_view::npos) to = list.size();
    const std::string_view item = list.substr(from, to - from);
    const std::size_t dash = item.find('-');
    std::size_t first = 0;
    std::size_t last = 0;
    if (!whole_number(item.substr(0, dash), first)) return not_a_list();
    last = first;
    if (dash != std::string_view::npos && !whole_number(item.substr(dash + 1), last)) return not_a_list();
    if (last < first) {
      return std::unexpected(usage("tiles " + std::to_string(first) + "-" + std::to_string(last) + " run backwards"));
    }
    last = std::min(last, std::max(first, kPastTheCard));
    for (std::size_t tile = first; tile <= last; ++tile) slowdown.tiles.push_back(tile);
    from = to + 1;
  }
  std::sort(slowdown.tiles.begin(), slowdown.tiles.end());
  slowdown.tiles.erase(std::unique(slowdown.tiles.begin(), slowdown.tiles.end()), slowdown.tiles.end());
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
