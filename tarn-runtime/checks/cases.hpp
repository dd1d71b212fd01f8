// The bodies of the check cases, each in the namespace of its module's
// `tests` path so that the registered name reads like its C++ name.
#pragma once

namespace tarn_runtime::tests {
void compute_profile_preserves_kernel_semantics();
void exchange_profile_separates_sync_exchange_and_idle_compute();
void phase_profile_groups_commands_and_keeps_compact_semantics();
void boundary_profile_reuses_adjacent_timestamps();
}  // namespace tarn_runtime::tests
