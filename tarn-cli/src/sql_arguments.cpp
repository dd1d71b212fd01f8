/*
 * Sorts the positional arguments of `tarn sql` into captures and an optional query, then gives
 * each capture a schema name. The names keep the order of the captures, so position i means the
 * same capture in both lists. Both functions return a usage error instead of a partial result.
 */
#include "sql_arguments.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace tarn_cli {
namespace {

namespace fs = std::filesystem;

// The unsigned char matters: std::tolower is undefined for a negative char, which a byte of a
// UTF-8 name can be.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

tarn::Result<SqlInputs> sql_inputs(const std::vector<std::string>& arguments) {
  SqlInputs inputs;
  for (const auto& argument : arguments) inputs.captures.emplace_back(argument);
  std::error_code error;
  // Only the last argument is tested. The error_code form returns false instead of throwing, so a
  // mistyped path is taken for the query.
  if (!arguments.empty() && !fs::is_regular_file(arguments.back(), error)) {
    inputs.query = arguments.back();
    inputs.captures.pop_back();
  }
  if (inputs.captures.empty()) {
    return tarn::fail(tarn::ErrorKind::InvalidInput, arguments.empty()
                                                         ? "no capture given"
                                                         : "no capture given: \"" + arguments.back() +
                                                               "\" is not a file, so it was taken for the query");
  }
  return inputs;
}

tarn::Result<std::vector<std::string>> schema_names(const std::vector<fs::path>& captures,
                                                    const std::vector<std::string>& as) {
  if (as.size() > captures.size()) {
    return tarn::fail(tarn::ErrorKind::InvalidInput, "--as names " + std::to_string(as.size()) + " schemas for " +
                                                         std::to_string(captures.size()) + " captures");
  }
  std::vector<std::string> names(as);
  for (std::size_t i = as.size(); i < captures.size(); ++i) {
    std::error_code error;
    // Made absolute so that a bare "capture.jsonl" still has a folder: in /work/run1 it is named
    // "run1".
    const fs::path absolute = fs::absolute(captures[i], error);
    std::string folder = (error ? captures[i] : absolute).parent_path().filename().string();
    // A file directly under the root has no folder name and becomes "capture".
    names.push_back(folder.empty() ? "capture" : folder);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = lower(names[i]);
    // SQLite keeps "main" and "temp" for its own schemas. An empty name can come only from --as.
    if (name.empty() || name == "main" || name == "temp") {
      return tarn::fail(tarn::ErrorKind::InvalidInput,
                        "a capture's schema cannot be named \"" + names[i] + "\" (name it with --as)");
    }
    // Compares with the earlier names only, so each pair is met once. run/a.jsonl and run/b.jsonl
    // both give "run" and are refused.
    for (std::size_t j = 0; j < i; ++j) {
      if (lower(names[j]) == name) {
        return tarn::fail(tarn::ErrorKind::InvalidInput, captures[j].string() + " and " + captures[i].string() +
                                                             " would both be the schema \"" + names[i] +
                                                             "\" (name them with --as)");
      }
    }
  }
  return names;
}

}  // namespace tarn_cli
