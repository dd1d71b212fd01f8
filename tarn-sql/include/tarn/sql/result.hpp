// What a query gives back, independent of SQLite's types: each statement's
// column names, then its rows one at a time as views that are valid only
// during the call. A sink writes them somewhere (result_format.hpp: a
// terminal table, CSV, TSV, JSON) or keeps them (the Python extension).
//
//   class Count : public tarn_sql::ResultSink {
//     void begin(std::span<const tarn_sql::ResultColumn>) override {}
//     void row(std::span<const tarn_sql::Value>) override { ++rows; }
//     void end(bool) override {}
//    public:
//     std::size_t rows = 0;
//   };
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarn_sql {

// One value of a result, as SQLite types it.
struct Value {
  enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob };
  Kind kind{Kind::Null};
  std::int64_t integer{};
  double real{};
  std::string_view bytes;  // of a text (UTF-8) or a blob
};

struct ResultColumn {
  std::string_view name;
  // The declared type of the table column it reads ("INTEGER", "REAL",
  // "TEXT"), empty for an expression.
  std::string_view declared_type;
};

class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // A statement with result columns starts.
  virtual void begin(std::span<const ResultColumn> columns) = 0;
  virtual void row(std::span<const Value> values) = 0;
  // Its last row came; `complete` is false when it stopped early (an error,
  // the row limit), so that a format can still close what it opened.
  virtual void end(bool complete) = 0;
};

}  // namespace tarn_sql
