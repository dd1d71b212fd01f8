// The capture of `tarn demo`: a synthetic card made, profiled and written a
// chunk of tiles at a time, so that only the graph is ever held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "progress.hpp"
#include "synthetic_card.hpp"
#include "tarn/base/error.hpp"

namespace tarn_cli {

struct DemoOptions {
  std::size_t tiles = 1472;
  std::size_t layers = 20;
  std::uint64_t clock_hz = 1'330'000'000;
  std::size_t chunk_tiles = 64;  // tiles whose programs and profiles are held at once
  std::size_t threads = 0;       // threads that profile and format tiles (0: every core)
  tarn_synthetic_card::RunVariation variation;  // the step times' seed and the slowed steps
};

// Writes the capture of tarn_synthetic_card's card of options.tiles tiles
// and options.layers layers at `path` (compressed by its name), its host
// result beside it as "host-result.bin": byte for byte what write_capture
// writes of simulate_card_run's run with options.variation, for any chunk
// size and thread count. A variation that check_variation refuses for the
// card fails with its text; the writer's errors keep their texts; nothing is
// left behind on failure.
[[nodiscard]] tarn::Result<void> write_demo_capture(const std::filesystem::path& path, const DemoOptions& options,
                                                    Progress& progress);

}  // namespace tarn_cli
