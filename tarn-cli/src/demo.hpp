// The capture of `tarn demo`: a synthetic card made, profiled and written a
// chunk of tiles at a time, so that only the graph is ever held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "progress.hpp"
#include "tarn/base/error.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace tarn_cli {

struct DemoOptions {
  std::size_t tiles = 1472;
  std::size_t layers = 20;
  std::uint64_t clock_hz = tarn_synthetic_card::kDemoClockHz;
  std::size_t chunk_tiles = 64;                 // tiles whose programs and profiles are held at once
  std::size_t threads = 0;                      // threads that profile and format tiles (0: every core)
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

// A `--slow` value, KERNEL:FACTOR[@TILES]: one of the demo's compute
// kernels (its GEMM's or its GeLU's), a factor as a decimal ("2", "0.5",
// "1.25": the exact fraction, 5/4) or a fraction ("1/2"), and the logical
// tiles as a comma list of numbers and ranges ("5,17,100-103"), every tile
// when none are given; every layer. The factor and the tiles read as the
// replay's changes read theirs (tarn/base/factor_text.hpp). Errors
// (invalid input) say what is wrong with the text:
//   "expected KERNEL:FACTOR[@TILES], found \"...\""
//   "kernel \"K\" is not one of the demo's: gemm_f32_accumulate, gelu_c16_to_a8"
//   "factor \"F\" is not a decimal such as 2, 1.5 or 1.25"
//   "tiles \"T\" are not a list of tiles and ranges such as 5,17,100-103"
//   "tiles A-B run backwards"
// Whether the card can take the slowdown (its factor from 1/64 to 64, its
// tiles on the card, no step slowed twice) is check_variation's to say. A
// range past the largest card is cut just past it, which check_variation
// still refuses.
[[nodiscard]] tarn::Result<tarn_synthetic_card::Slowdown> parse_slowdown(std::string_view text);

}  // namespace tarn_cli
