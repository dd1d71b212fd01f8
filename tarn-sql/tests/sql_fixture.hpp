// Test support: the demo's card written as a capture and read back (as
// `tarn demo` and `tarn sql` do), and a query's rows as texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarn/report/testing/test_support.hpp"
#include "tarn/sql/capture_run.hpp"
#include "tarn/sql/database.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace tarn_sql::testing {

// A demo capture in its own folder, loaded, with its run.
struct DemoCapture {
  tarn_report::testing::TemporaryFolder folder;
  std::filesystem::path path;  // folder/NAME/capture.jsonl
  std::unique_ptr<LoadedCapture> loaded;
  std::unique_ptr<CaptureRun> run;
};

// `tiles` tiles of `layers` layers, as `tarn demo --tiles T --layers L`
// writes them, in a folder named `name`.
[[nodiscard]] std::unique_ptr<DemoCapture> demo_capture(std::size_t tiles, std::size_t layers,
                                                        const tarn_synthetic_card::RunVariation& variation = {},
                                                        const std::string& name = "run");

// The shared small demo (16 tiles, 10 layers: its counters wrap), made once.
[[nodiscard]] DemoCapture& small_demo();

// A query's result: its column names and its rows, each value as text
// ("NULL" for an empty one), or the error's message.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::string error;
};
[[nodiscard]] Rows query(Database& db, const std::string& sql, const QueryLimits& limits = {});

// A database of the one run, its schema named "run".
[[nodiscard]] Database database_of(CaptureRun& run, const std::string& name = "run");

}  // namespace tarn_sql::testing
