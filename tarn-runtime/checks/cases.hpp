// The bodies of the check cases, each in the namespace of its module's
// `tests` path so that the registered name reads like its C++ name.
#pragma once

namespace tarn_runtime::tests {
void compute_profile_preserves_kernel_semantics();
void executable_placement_reserves_complete_memory_elements();
void static_data_placement_uses_multiple_available_intervals();
void host_phase_count_defers_the_last_rendezvous();
void allocator_profile_covers_every_tile_and_labels_bindings();
}  // namespace tarn_runtime::tests
