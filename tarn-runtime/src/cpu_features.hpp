// What the processor supports of the instruction sets the runtime's kernels
// are also built for, asked once per process (on first use, not by the
// loader, whose resolvers run before a sanitizer's runtime is ready). Each
// kernel family keeps its own rule for which set it takes. Private to the
// runtime's sources.
#pragma once

// Whether this build can compile functions for wider x86 sets beside the
// build's own target.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define TARN_CPU_X86 1
#else
#define TARN_CPU_X86 0
#endif

namespace tarn_runtime::detail {

struct CpuFeatures {
  bool avx2{false};
  bool fma{false};
  bool avx512f{false};
  bool avx512bw{false};
  bool avx512dq{false};
  bool avx512vbmi{false};
};

// The processor's answers; all false where the build cannot ask.
[[nodiscard]] const CpuFeatures& cpu_features() noexcept;

}  // namespace tarn_runtime::detail
