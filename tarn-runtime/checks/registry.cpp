#include "cases.hpp"
#include "check_case.hpp"

#include <algorithm>
#include <array>

namespace tarn_runtime::checks {
namespace {

namespace root = tarn_runtime::tests;

constexpr std::array kCases{
    CheckCase{"tests::boundary_profile_reuses_adjacent_timestamps", &root::boundary_profile_reuses_adjacent_timestamps},
    CheckCase{"tests::compute_profile_preserves_kernel_semantics", &root::compute_profile_preserves_kernel_semantics},
    CheckCase{"tests::exchange_profile_separates_sync_exchange_and_idle_compute",
              &root::exchange_profile_separates_sync_exchange_and_idle_compute},
    CheckCase{"tests::phase_profile_groups_commands_and_keeps_compact_semantics",
              &root::phase_profile_groups_commands_and_keeps_compact_semantics},
};

static_assert(std::ranges::is_sorted(kCases, {}, &CheckCase::name), "the registry is in ascending byte order");
static_assert(std::ranges::adjacent_find(kCases, {}, &CheckCase::name) == kCases.end(), "case names are unique");

}  // namespace

std::span<const CheckCase> registry() noexcept { return kCases; }

}  // namespace tarn_runtime::checks
