// What a change would do to a run, as `tarn whatif` works it out: the
// changes read, the run's capture (and the one measured after the change)
// read and decoded, the run replayed with tarn_report::what_if, and
// whatif.txt and whatif.json written beside each other.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "progress.hpp"
#include "tarn/base/error.hpp"

namespace tarn_cli {

struct WhatIfRequest {
  std::filesystem::path capture;
  std::vector<std::string> changes;              // as written, each the text of one --change
  std::optional<std::filesystem::path> against;  // a run measured after making the change
  std::filesystem::path out;
};

struct WhatIfResult {
  std::vector<std::filesystem::path> files;  // in the order written
  std::string text;                          // whatif.txt
  std::string summary;                       // its opening paragraphs
};

// Reads the changes first, so that a change that cannot be read is named
// before any capture is: its error reads "--change TEXT: ..." (invalid
// input), as does a change the run refuses ("--change gemm:2: no step has
// kernel \"gemm\""). A capture that cannot be read or decoded is named by
// its path; runs that cannot be compared as tarn_report::check_comparable
// words it, by the captures' paths. Writes whatif.txt and whatif.json into
// request.out (made if missing), each under a temporary name renamed once
// complete.
[[nodiscard]] tarn::Result<WhatIfResult> make_whatif(const WhatIfRequest& request, Progress& progress);

}  // namespace tarn_cli
