// What the index works out from its stretches, synchronisation by
// synchronisation, once they are written: each one's latency and gating
// tile as the attribution finds them, the tiles' starts in the replay's
// frame, each segment's median tile, the replay without a change and the
// residuals it leaves against the measured departures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "replay_index.hpp"

namespace tarn_report::replay_detail {

// By stretch: `waits` and `sync_groups`, the wait and the group of the
// synchronisation step that ends it (where one does); `unplaced`, the
// stretches, ascending, whose synchronisation step could not be placed.
void settle_syncs(IndexData& index, const std::vector<std::uint32_t>& waits,
                  const std::vector<std::uint32_t>& sync_groups, const std::vector<std::size_t>& unplaced);

}  // namespace tarn_report::replay_detail
