// The bodies of the check cases, each in the namespace of its module's
// `tests` path so that the registered name reads like its C++ name.
#pragma once

namespace tarn_runtime::blocked_data::tests {
void f143_encoding_matches_documented_rounding_examples();
void finite_f143_values_round_trip_for_every_scale();
void selected_scale_uses_the_available_normal_range();
}  // namespace tarn_runtime::blocked_data::tests

namespace tarn_runtime::tests {
void compute_profile_preserves_kernel_semantics();
}  // namespace tarn_runtime::tests
