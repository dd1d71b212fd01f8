// Checks of option values that more than one command uses.
#pragma once

#include <CLI/CLI.hpp>

namespace tarn_cli {

// Refuses a negative number for an unsigned option ("must not be
// negative"): CLI11's conversion would wrap it into range.
[[nodiscard]] CLI::Validator not_negative();

}  // namespace tarn_cli
