#include "cases.hpp"
#include "check_case.hpp"

#include <algorithm>
#include <array>

namespace tarn_runtime::checks {
namespace {

namespace root = tarn_runtime::tests;
namespace static_codegen = tarn_runtime::static_codegen::tests;

constexpr std::array kCases{
    CheckCase{"static_codegen::tests::leaves_irregular_or_argument_taking_calls_unrolled",
              &static_codegen::leaves_irregular_or_argument_taking_calls_unrolled},
    CheckCase{"static_codegen::tests::plans_fixed_compute_abi_run_with_per_exchange_table",
              &static_codegen::plans_fixed_compute_abi_run_with_per_exchange_table},
    CheckCase{"static_codegen::tests::profiling_can_disable_compaction_without_changing_plan_extent",
              &static_codegen::profiling_can_disable_compaction_without_changing_plan_extent},
    CheckCase{"static_codegen::tests::templates_align_rotated_tile_work_by_global_phase",
              &static_codegen::templates_align_rotated_tile_work_by_global_phase},
    CheckCase{"tests::compute_profile_preserves_kernel_semantics", &root::compute_profile_preserves_kernel_semantics},
};

static_assert(std::ranges::is_sorted(kCases, {}, &CheckCase::name), "the registry is in ascending byte order");
static_assert(std::ranges::adjacent_find(kCases, {}, &CheckCase::name) == kCases.end(), "case names are unique");

}  // namespace

std::span<const CheckCase> registry() noexcept { return kCases; }

}  // namespace tarn_runtime::checks
