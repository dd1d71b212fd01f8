// The output folder of a command, made where missing.
#pragma once

#include <filesystem>

#include "tarn/base/error.hpp"

namespace tarn_cli {

// Creates `folder` and its missing parents; an I/O error otherwise:
//   "could not create {folder}: {the system's reason}"
[[nodiscard]] tarn::Result<void> make_folder(const std::filesystem::path& folder);

}  // namespace tarn_cli
