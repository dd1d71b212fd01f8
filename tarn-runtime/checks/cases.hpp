// The bodies of the check cases, each in the namespace of its module's
// `tests` path so that the registered name reads like its C++ name.
#pragma once

namespace tarn_runtime::tests {
void compute_profile_preserves_kernel_semantics();
}  // namespace tarn_runtime::tests
