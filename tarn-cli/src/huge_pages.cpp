#include "huge_pages.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tarn_cli {

void restart_with_huge_pages(char** argv) noexcept {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr std::string_view kTunable = "glibc.malloc.hugetlb";
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::string_view previous = current == nullptr ? std::string_view() : std::string_view(current);
  if (previous.find(kTunable) != std::string_view::npos) return;
  std::string kept;  // the user's tunables, to put back if the restart fails
  try {
    kept = previous;
    const std::string tunables = (kept.empty() ? "" : kept + ":") + std::string(kTunable) + "=1";
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  } catch (...) {
    return;  // no memory for a few bytes: go on without the restart
  }
  ::execv("/proc/self/exe", argv);
  // Not restarted (no /proc, say): leave the environment as it was.
  if (current == nullptr) {
    ::unsetenv("GLIBC_TUNABLES");
  } else {
    ::setenv("GLIBC_TUNABLES", kept.c_str(), 1);
  }
#else
  (void)argv;
#endif
}

}  // namespace tarn_cli
