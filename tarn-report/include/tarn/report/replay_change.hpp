// Changes to replay a card's run with: step times made longer or shorter,
// balanced across tiles, or one tile made typical. Parsed from the text a
// person writes; what they name is checked against the card by the replay
// (replay.hpp).
//
//   auto change = tarn_report::parse_replay_change("gemm_f32_accumulate:1/2@5,17");
//   if (!change) std::cerr << "--change " << change.error().message() << '\n';
//
// The forms, TILES being card tiles (positions) as a comma list of numbers
// and ranges ("5,17,100-103"), every tile where none are given:
//
//   KERNEL:FACTOR[@TILES]            the steps that run KERNEL take FACTOR times their cycles
//   operation=NAME:FACTOR[@TILES]    ... the steps of operation NAME
//   kind=KIND:FACTOR[@TILES]         ... the steps of a kind: compute, exchange or idle
//   kernel=KERNEL:FACTOR[@TILES]     KERNEL, for a kernel named like one of these forms
//   balance:KERNEL                   on every stretch, each tile's cycles of KERNEL become the
//   balance:operation=NAME           mean over the tiles that run it there; a selector of
//   balance:kind=KIND                several groups balances each group on its own
//   TILE=median                      tile TILE's steps take the median tile's cycles, stretch by stretch
//
// FACTOR is a decimal ("2", "0.8", "1.25": the exact fraction 5/4, at most
// nine decimals) or a fraction ("1/2", "2/3"), from 0 (the work vanishes:
// what no speedup can beat) to 64; factors and tiles read as those of
// `tarn demo --slow` (tarn/base/factor_text.hpp). A name is everything
// before the last ':', so names may hold ':' and '@'; the factor and the
// tiles hold neither. Synchronisation steps cannot be changed: their waits are what
// the replay works out.
//
// Each error is one line that begins with the change's text and names what
// is wrong; the caller puts its option's name before it:
//   "TEXT: expected KERNEL:FACTOR[@TILES], balance:KERNEL or TILE=median"
//   "TEXT: names no kernel" (no operation, no kind)
//   "TEXT: kind \"K\" is not one of compute, exchange, idle"
//   "TEXT: synchronisation waits are what the replay works out; they cannot be changed"
//   "TEXT: factor \"F\" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2"
//   "TEXT: factor F is not from 0 to 64"
//   "TEXT: tiles \"T\" are not a list of tiles and ranges such as 5,17,100-103"
//   "TEXT: tiles A-B run backwards"
//   "TEXT: tile \"T\" is not a tile number"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/base/factor_text.hpp"
#include "tarn/package/profile_step.hpp"

namespace tarn_report {

// The steps a change touches: those whose every given field matches. The
// text forms give one field; the opportunities (replay_opportunities.hpp)
// name one group of the kernel summary by all three.
struct StepSelector {
  std::optional<tarn_package::ProfileStepKind> kind;
  std::optional<std::string> operation;
  std::optional<std::string> kernel;
  friend bool operator==(const StepSelector&, const StepSelector&) = default;
};

// numerator / denominator, in lowest terms; the denominator is never 0.
using Fraction = tarn::text::Fraction;

// The most a change may slow a step down, as `tarn demo --slow` may.
inline constexpr std::uint32_t kMostReplayFactor = 64;

// Card tiles first to last, both included.
using TileRange = tarn::text::TileRange;

// The selected steps take `factor` times their cycles, on `tiles`
// (ascending ranges that neither meet nor touch; empty: every tile).
struct ScaleSteps {
  StepSelector steps;
  Fraction factor;
  std::vector<TileRange> tiles;
  friend bool operator==(const ScaleSteps&, const ScaleSteps&) = default;
};

// On every stretch, each tile's cycles of each selected group become that
// group's mean over the tiles that run it on the stretch.
struct BalanceSteps {
  StepSelector steps;
  friend bool operator==(const BalanceSteps&, const BalanceSteps&) = default;
};

// The tile's steps take, stretch by stretch, the cycles of the tile whose
// steps' cycles are the median of the stretch's.
struct MedianTile {
  std::size_t tile{};
  friend bool operator==(const MedianTile&, const MedianTile&) = default;
};

struct ReplayChange {
  using What = std::variant<ScaleSteps, BalanceSteps, MedianTile>;
  std::string text;  // as written, for messages; may be empty for a change made in code
  What what;
  friend bool operator==(const ReplayChange&, const ReplayChange&) = default;
};

// One change from its text; errors as the file's comment lists them.
[[nodiscard]] tarn::Result<ReplayChange> parse_replay_change(std::string_view text);

// The words the text forms use for a kind ("compute", "exchange", "idle",
// "synchronisation").
[[nodiscard]] std::string_view replay_kind_name(tarn_package::ProfileStepKind kind) noexcept;

}  // namespace tarn_report
