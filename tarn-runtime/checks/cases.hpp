// The bodies of the check cases, each in the namespace of its module's
// `tests` path so that the registered name reads like its C++ name.
#pragma once

namespace tarn_runtime::tests {
void compute_profile_preserves_kernel_semantics();
void executable_placement_reserves_complete_memory_elements();
void static_data_placement_uses_multiple_available_intervals();
void host_phase_count_defers_the_last_rendezvous();
void allocator_profile_covers_every_tile_and_labels_bindings();
void exchange_profile_separates_sync_exchange_and_idle_compute();
void phase_profile_groups_commands_and_keeps_compact_semantics();
void boundary_profile_reuses_adjacent_timestamps();
}  // namespace tarn_runtime::tests

namespace tarn_runtime::static_codegen::tests {
void leaves_irregular_or_argument_taking_calls_unrolled();
void plans_fixed_compute_abi_run_with_per_exchange_table();
void profiling_can_disable_compaction_without_changing_plan_extent();
void templates_align_rotated_tile_work_by_global_phase();
}  // namespace tarn_runtime::static_codegen::tests
