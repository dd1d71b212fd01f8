#include "cases.hpp"
#include "check_case.hpp"

#include <algorithm>
#include <array>

namespace tarn_runtime::checks {
namespace {

namespace root = tarn_runtime::tests;
namespace blocked_data = tarn_runtime::blocked_data::tests;

constexpr std::array kCases{
    CheckCase{"blocked_data::tests::f143_encoding_matches_documented_rounding_examples",
              &blocked_data::f143_encoding_matches_documented_rounding_examples},
    CheckCase{"blocked_data::tests::finite_f143_values_round_trip_for_every_scale",
              &blocked_data::finite_f143_values_round_trip_for_every_scale},
    CheckCase{"blocked_data::tests::selected_scale_uses_the_available_normal_range",
              &blocked_data::selected_scale_uses_the_available_normal_range},
    CheckCase{"tests::compute_profile_preserves_kernel_semantics", &root::compute_profile_preserves_kernel_semantics},
};

static_assert(std::ranges::is_sorted(kCases, {}, &CheckCase::name), "the registry is in ascending byte order");
static_assert(std::ranges::adjacent_find(kCases, {}, &CheckCase::name) == kCases.end(), "case names are unique");

}  // namespace

std::span<const CheckCase> registry() noexcept { return kCases; }

}  // namespace tarn_runtime::checks
