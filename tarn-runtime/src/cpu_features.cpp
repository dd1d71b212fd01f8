/*
 * Fills one set of flags from the compiler's processor queries and shares it by reference with
 * every caller.
 */
#include "cpu_features.hpp"

namespace tarn_runtime::detail {

namespace {

CpuFeatures detect() noexcept {
  CpuFeatures out;
#if TARN_CPU_X86
  out.avx2 = __builtin_cpu_supports("avx2") != 0;
  out.fma = __builtin_cpu_supports("fma") != 0;
  out.avx512f = __builtin_cpu_supports("avx512f") != 0;
  out.avx512bw = __builtin_cpu_supports("avx512bw") != 0;
  out.avx512dq = __builtin_cpu_supports("avx512dq") != 0;
  out.avx512vbmi = __builtin_cpu_supports("avx512vbmi") != 0;
#endif
  return out;
}

}  // namespace

const CpuFeatures& cpu_features() noexcept {
  // Threads that arrive during the first call wait for the initialisation to end, so none sees
  // half-filled flags.
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace tarn_runtime::detail
