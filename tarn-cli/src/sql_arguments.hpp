// What `tarn sql`'s positional arguments mean, and each capture's schema
// name. The captures come first; the last argument is the query when it
// is not an existing file (a query is never a file's name, and a capture
// always is one), so `tarn sql run/capture.jsonl` opens a session and
// `tarn sql run/capture.jsonl "SELECT ..."` runs one query.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarn/base/error.hpp"

namespace tarn_cli {

struct SqlInputs {
  std::vector<std::filesystem::path> captures;
  std::optional<std::string> query;
};

// Fails (a usage error) when no capture is left.
[[nodiscard]] tarn::Result<SqlInputs> sql_inputs(const std::vector<std::string>& arguments);

// Each capture's schema: the --as names in order, then, for the captures
// left, the name of the folder holding the capture. Fails (a usage error)
// for more names than captures, or two equal names (SQLite's names ignore
// ASCII case), or "main" or "temp".
[[nodiscard]] tarn::Result<std::vector<std::string>> schema_names(const std::vector<std::filesystem::path>& captures,
                                                                  const std::vector<std::string>& as);

}  // namespace tarn_cli
