// How a run of the tarn command ends: its exit statuses, and the one line
// on stderr that a failure gets.
//
//   if (!capture) return tarn_cli::failed(capture.error());  // "tarn: ..." and status 1
#pragma once

#include "tarn/base/error.hpp"

namespace tarn_cli {

inline constexpr int kExitFailure = 1;     // the input or an operation failed
inline constexpr int kExitUsage = 2;       // the command line's own parse errors
inline constexpr int kExitRegression = 3;  // `tarn diff` flagged a regression (its files are written all the same)

// The status of a failure of `kind`: every kind is a failure of the input
// or of an operation.
[[nodiscard]] int exit_status(tarn::ErrorKind kind);

// Writes "tarn: {message}" on stderr and returns the error's status.
int failed(const tarn::Error& error);

}  // namespace tarn_cli
