#include "cases.hpp"
#include "check_case.hpp"

#include <algorithm>
#include <array>

namespace tarn_runtime::checks {
namespace {

namespace root = tarn_runtime::tests;

constexpr std::array kCases{
    CheckCase{"tests::allocator_profile_covers_every_tile_and_labels_bindings",
              &root::allocator_profile_covers_every_tile_and_labels_bindings},
    CheckCase{"tests::compute_profile_preserves_kernel_semantics", &root::compute_profile_preserves_kernel_semantics},
    CheckCase{"tests::executable_placement_reserves_complete_memory_elements",
              &root::executable_placement_reserves_complete_memory_elements},
    CheckCase{"tests::host_phase_count_defers_the_last_rendezvous", &root::host_phase_count_defers_the_last_rendezvous},
    CheckCase{"tests::static_data_placement_uses_multiple_available_intervals",
              &root::static_data_placement_uses_multiple_available_intervals},
};

static_assert(std::ranges::is_sorted(kCases, {}, &CheckCase::name), "the registry is in ascending byte order");
static_assert(std::ranges::adjacent_find(kCases, {}, &CheckCase::name) == kCases.end(), "case names are unique");

}  // namespace

std::span<const CheckCase> registry() noexcept { return kCases; }

}  // namespace tarn_runtime::checks
