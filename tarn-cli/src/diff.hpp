// The comparison of runs, as `tarn diff` writes it: captures read and
// decoded one at a time, compared with tarn_report::diff_cards, and the
// diff's files written beside each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "progress.hpp"
#include "tarn/base/error.hpp"

namespace tarn_cli {

struct DiffRequest {
  std::vector<std::filesystem::path> base;  // the base run's captures: one, or repeats
  std::vector<std::filesystem::path> next;  // the new run's
  std::filesystem::path out;
  double threshold_percent = 10;
  std::uint64_t min_cycles = 1000;
};

struct DiffResult {
  std::vector<std::filesystem::path> files;  // in the order written
  std::size_t regressions{};                 // kernels flagged slower
  std::string text;                          // diff.txt
  std::string regression_line;               // tarn_report::regression_line
};

// Reads every capture (each with its host result, on every core), decodes
// its counters and keeps only its card and samples; compares the sides and
// writes diff.txt, diff.csv, diff.json, diff-card.svg and, last, diff.html
// into request.out (made if missing), each under a temporary name renamed
// once complete. Errors name the capture they are about: a capture that
// cannot be read or decoded, and runs that cannot be compared (the
// comparison's "base run N" and "new run N" become the captures' paths).
[[nodiscard]] tarn::Result<DiffResult> make_diff(const DiffRequest& request, Progress& progress);

// `message` with every "base run N" and "new run N" replaced by the path
// of that run's capture (N from 1); a number past the list stays as it is.
[[nodiscard]] std::string name_runs(std::string_view message, const std::vector<std::filesystem::path>& base,
                                    const std::vector<std::filesystem::path>& next);

}  // namespace tarn_cli
