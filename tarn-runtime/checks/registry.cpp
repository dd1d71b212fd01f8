#include <algorithm>
#include <array>

#include "cases.hpp"
#include "check_case.hpp"

namespace tarn_runtime::checks {
namespace {

namespace root = tarn_runtime::tests;
namespace static_codegen = tarn_runtime::static_codegen::tests;
namespace blocked_data = tarn_runtime::blocked_data::tests;

constexpr std::array kCases{
    CheckCase{"blocked_data::tests::f143_encoding_matches_documented_rounding_examples",
              &blocked_data::f143_encoding_matches_documented_rounding_examples},
    CheckCase{"blocked_data::tests::finite_f143_values_round_trip_for_every_scale",
              &blocked_data::finite_f143_values_round_trip_for_every_scale},
    CheckCase{"blocked_data::tests::selected_scale_uses_the_available_normal_range",
              &blocked_data::selected_scale_uses_the_available_normal_range},
    CheckCase{"static_codegen::tests::leaves_irregular_or_argument_taking_calls_unrolled",
              &static_codegen::leaves_irregular_or_argument_taking_calls_unrolled},
    CheckCase{"static_codegen::tests::plans_fixed_compute_abi_run_with_per_exchange_table",
              &static_codegen::plans_fixed_compute_abi_run_with_per_exchange_table},
    CheckCase{"static_codegen::tests::profiling_can_disable_compaction_without_changing_plan_extent",
              &static_codegen::profiling_can_disable_compaction_without_changing_plan_extent},
    CheckCase{"static_codegen::tests::templates_align_rotated_tile_work_by_global_phase",
              &static_codegen::templates_align_rotated_tile_work_by_global_phase},
    CheckCase{"tests::allocator_profile_covers_every_tile_and_labels_bindings",
              &root::allocator_profile_covers_every_tile_and_labels_bindings},
    CheckCase{"tests::boundary_profile_reuses_adjacent_timestamps", &root::boundary_profile_reuses_adjacent_timestamps},
    CheckCase{"tests::compute_profile_preserves_kernel_semantics", &root::compute_profile_preserves_kernel_semantics},
    CheckCase{"tests::exchange_profile_separates_sync_exchange_and_idle_compute",
              &root::exchange_profile_separates_sync_exchange_and_idle_compute},
    CheckCase{"tests::executable_placement_reserves_complete_memory_elements",
              &root::executable_placement_reserves_complete_memory_elements},
    CheckCase{"tests::host_phase_count_defers_the_last_rendezvous", &root::host_phase_count_defers_the_last_rendezvous},
    CheckCase{"tests::phase_profile_groups_commands_and_keeps_compact_semantics",
              &root::phase_profile_groups_commands_and_keeps_compact_semantics},
    CheckCase{"tests::static_data_placement_uses_multiple_available_intervals",
              &root::static_data_placement_uses_multiple_available_intervals},
};

static_assert(std::ranges::is_sorted(kCases, {}, &CheckCase::name), "the registry is in ascending byte order");
static_assert(std::ranges::adjacent_find(kCases, {}, &CheckCase::name) == kCases.end(), "case names are unique");

}  // namespace

std::span<const CheckCase> registry() noexcept { return kCases; }

}  // namespace tarn_runtime::checks
