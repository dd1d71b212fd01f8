/*
 * Simulates a card run, writes it as a capture into a temporary folder and loads it back, so the
 * tests read what went through a file. `query` runs SQL with a sink that turns each value into
 * text, and `database_of` opens a database over one run. The database is given a pointer to that
 * run, so the DemoCapture has to outlive it.
 */
#include "sql_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "tarn/capture/capture.hpp"
#include "text_forms.hpp"

namespace tarn_sql::testing {

std::unique_ptr<DemoCapture> demo_capture(std::size_t tiles, std::size_t layers,
                                          const tarn_synthetic_card::RunVariation& variation, const std::string& name) {
  auto demo = std::make_unique<DemoCapture>();
  std::filesystem::create_directories(demo->folder.path() / name);
  demo->path = demo->folder.path() / name / "capture.jsonl";
  auto program = tarn_synthetic_card::synthetic_program(tiles, layers);
  auto run = tarn_synthetic_card::simulate_card_run(program, 0, tarn_synthetic_card::kFirstCounter, variation);
  // The graph is moved out of the program, so the simulation that reads it has to come first.
  const tarn_capture::Capture capture{.graph = std::move(program.graph),
                                      .profile = {std::move(run.card), std::move(run.layout)},
                                      .clock_hz = tarn_synthetic_card::kDemoClockHz,
                                      .host_result_path = "host-result.bin",
                                      .host_result = std::move(run.host_result)};
  if (auto written = tarn_capture::write_capture(demo->path, capture); !written) {
    ADD_FAILURE() << written.error().message();
    return demo;
  }
  auto loaded = load_capture(demo->path);
  if (!loaded) {
    ADD_FAILURE() << loaded.error().message();
    return demo;
  }
  demo->loaded = std::move(*loaded);
  // Built from the loaded capture's parts, so `loaded` has to be set first.
  demo->run = std::make_unique<CaptureRun>(demo->loaded->parts());
  return demo;
}

DemoCapture& small_demo() {
  // Made at the first call and kept until the process ends, along with its folder.
  static const std::unique_ptr<DemoCapture> demo = demo_capture(16, 10);
  return *demo;
}

namespace {

class Collect final : public ResultSink {
 public:
  explicit Collect(Rows& out) : out_(out) {}
  void begin(std::span<const ResultColumn> columns) override {
    // A later result replaces an earlier one instead of adding to it.
    out_.columns.clear();
    out_.rows.clear();
    for (const auto& column : columns) out_.columns.emplace_back(column.name);
  }
  void row(std::span<const Value> values) override {
    auto& row = out_.rows.emplace_back();
    for (const Value& value : values) {
      std::string text;
      if (value.kind == Value::Kind::Null) {
        text = "NULL";
      } else {
        detail::append_plain(text, value);
      }
      row.push_back(std::move(text));
    }
  }
  void end(bool) override {}

 private:
  Rows& out_;
};

}  // namespace

Rows query(Database& db, const std::string& sql, const QueryLimits& limits) {
  Rows rows;
  Collect collect(rows);
  // Rows gathered before an error stay, which the row limit test relies on.
  if (auto done = db.execute(sql, collect, limits); !done) rows.error = done.error().message();
  return rows;
}

Database database_of(CaptureRun& run, const std::string& name) {
  const NamedRun runs[] = {{name, &run}};
  auto db = Database::open(runs);
  // There is no Database to return here, and GoogleTest reports the exception as a failure of the
  // calling test.
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

}  // namespace tarn_sql::testing
