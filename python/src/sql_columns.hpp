// A query's result kept by column, for pandas: the rows of the last
// statement that had columns, gathered without Python objects (so the
// query runs without the GIL), then handed out as the report tables are,
// (name, dtype, values) per column:
//
//   integers alone            "int64" array, or "Int64" (values, mask) with empty cells
//   numbers with a real       "float64" array, NaN where empty
//   texts alone               "object": a list of str, None where empty
//   anything else             "object": int, float, str, bytes and None as they come
//
// A column without rows takes the dtype of its declared type.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarn/sql/result.hpp"

namespace tarn_python {

class SqlColumns final : public tarn_sql::ResultSink {
 public:
  void begin(std::span<const tarn_sql::ResultColumn> columns) override;
  void row(std::span<const tarn_sql::Value> values) override;
  void end(bool) override {}

  // The columns as the package's frames take them; needs the GIL.
  [[nodiscard]] pybind11::list take();

 private:
  struct Kept {
    std::string name;
    std::string declared_type;
    std::vector<tarn_sql::Value::Kind> kinds;
    std::vector<std::int64_t> integers;
    std::vector<double> reals;
    std::string bytes;              // texts and blobs, one after another
    std::vector<std::size_t> ends;  // where each row's bytes end
  };
  std::vector<Kept> columns_;
};

}  // namespace tarn_python
