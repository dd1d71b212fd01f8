// How many phases a run of host transfers occupies: each transfer is
// followed by a rendezvous phase except the last, whose rendezvous is
// deferred to whatever comes next.
//
//   tarn_runtime::host_transfer_phase_count(3);  // 5: T R T R T
//   tarn_runtime::host_transfer_phase_count(0);  // 0
#pragma once

#include <cstdint>

#include "tarn/base/error.hpp"

namespace tarn_runtime {

// 2 * transfers - 1 phases (0 for no transfers), or "host phase count
// overflow" when the doubling leaves 32 bits.
[[nodiscard]] tarn::Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers);

}  // namespace tarn_runtime
