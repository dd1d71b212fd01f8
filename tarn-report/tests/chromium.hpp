// Headless Chromium for the tests that open what the library writes: the
// flags that keep it quiet (no sandbox, GPU, first run or background
// services) with a profile of its own, ahead of each test's own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarn_report::testing {

// TARN_CHROMIUM and its common flags, its profile under `scratch`.
inline std::vector<std::string> chromium_arguments(const std::filesystem::path& scratch) {
  return {
      TARN_CHROMIUM,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + (scratch / "profile").string(),
  };
}

}  // namespace tarn_report::testing
