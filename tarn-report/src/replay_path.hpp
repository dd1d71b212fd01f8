// The critical path after a change, as the attribution takes it: stretch
// by stretch the tile that arrives last, with its steps' changed cycles by
// group. It walks the steps of the tiles on it (and of the median tiles a
// TILE=median change puts there), not the card's.
#pragma once

#include <cstdint>
#include <span>

#include "replay_index.hpp"
#include "replay_pass.hpp"
#include "replay_resolved.hpp"
#include "tarn/report/attribution.hpp"

namespace tarn_report::replay_detail {

// `predicted_waits` by synchronisation: the waits over its tiles in the
// replay, whose change from the measured is counted to the group of its
// measured gating tile's synchronisation step.
[[nodiscard]] CriticalPath replay_critical_path(const IndexData& index, const ResolvedChanges& changes,
                                                const PassResult& pass, std::span<const std::uint64_t> predicted_waits);

}  // namespace tarn_report::replay_detail
