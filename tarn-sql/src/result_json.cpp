// JSON: each statement's rows as an array of objects, an object a line.
#include <cmath>

#include "result_writers.hpp"
#include "tarn/io/json_writer.hpp"
#include "text_forms.hpp"

namespace tarn_sql::detail {
namespace {

// Each statement gives an array of its own, so several statements give several arrays one after
// another, not a single JSON document.
class JsonRows final : public ResultSink {
 public:
  explicit JsonRows(std::ostream& out)
      : json_(out, {.escapes = tarn_io::JsonEscapes::Short, .invalid_utf8 = tarn_io::InvalidUtf8::Replace}) {}

  void begin(std::span<const ResultColumn> columns) override {
    keys_.clear();
    for (const ResultColumn& column : columns) keys_.emplace_back(column.name);
    rows_ = 0;
    json_.append("[");
  }
  void row(std::span<const Value> values) override {
    // The separator goes before a row, since the writer cannot know which row is the last.
    json_.append(rows_++ == 0 ? "\n" : ",\n");
    json_.start_object();
    for (std::size_t i = 0; i < values.size(); ++i) {
      static_cast<void>(json_.key(keys_[i]));
      const Value& value = values[i];
      // One scratch string serves every number and blob, so it has to be emptied for each value.
      number_.clear();
      switch (value.kind) {
        case Value::Kind::Null:
          json_.null();
          break;
        case Value::Kind::Integer:
          append_integer(number_, value.integer);
          json_.value_text(number_);
          break;
        case Value::Kind::Real:
          // JSON has no form for infinity or NaN, so they are written as null.
          if (std::isfinite(value.real)) {
            append_real(number_, value.real);
            json_.value_text(number_);
          } else {
            json_.null();
          }
          break;
        case Value::Kind::Text:
          static_cast<void>(json_.string(value.bytes));
          break;
        case Value::Kind::Blob:
          // A blob becomes a string of hex digits, which a reader cannot tell from text of the
          // same characters.
          append_hex_bytes(number_, value.bytes);
          static_cast<void>(json_.string(number_));
          break;
      }
    }
    json_.end_object();
    static_cast<void>(json_.maybe_flush());
  }
  void end(bool) override {
    // With no rows the bracket closes on the same line, giving []. The flag is ignored, so the
    // array is closed even after a failure.
    json_.append(rows_ == 0 ? "]\n" : "\n]\n");
    static_cast<void>(json_.flush());
  }

 private:
  tarn_io::JsonWriter json_;
  std::vector<std::string> keys_;  // the names outlive the statement's columns
  std::uint64_t rows_{0};
  std::string number_;
};

}  // namespace

std::unique_ptr<ResultSink> json_writer(std::ostream& out) { return std::make_unique<JsonRows>(out); }

}  // namespace tarn_sql::detail
