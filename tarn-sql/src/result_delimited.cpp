// CSV and TSV: a header line, then a line per row.
#include "result_writers.hpp"
#include "text_forms.hpp"

namespace tarn_sql::detail {
namespace {

// Rows gather in the output's buffer, which is offered for flushing after each row and flushed at
// the end of the statement.
class DelimitedWriter final : public ResultSink {
 public:
  DelimitedWriter(std::ostream& out, Delimited delimited) : out_(out), delimited_(delimited) {}

  void begin(std::span<const ResultColumn> columns) override {
    std::string& text = out_.text();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) text.push_back(separator());
      field(columns[i].name);
    }
    text.push_back('\n');
  }
  void row(std::span<const Value> values) override {
    std::string& text = out_.text();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text.push_back(separator());
      const Value& value = values[i];
      // Only text can hold a separator or a line break, so only text takes the escaping path. A
      // null adds nothing: 1, null, 2 is written as 1,,2 in CSV.
      if (value.kind == Value::Kind::Text) {
        field(value.bytes);
      } else {
        append_plain(text, value);
      }
    }
    text.push_back('\n');
    out_.maybe_flush();
  }
  // The flag is ignored, so rows written before a statement failed stay in the output.
  void end(bool) override { out_.flush(); }

 private:
  [[nodiscard]] char separator() const noexcept { return delimited_ == Delimited::Csv ? ',' : '\t'; }
  // Column names pass through here too, so the header is escaped by the same rules as the text
  // cells.
  void field(std::string_view text) {
    if (delimited_ == Delimited::Csv) {
      append_csv_field(out_.text(), text);
    } else {
      append_tsv_field(out_.text(), text);
    }
  }

  Output out_;
  Delimited delimited_;
};

}  // namespace

std::unique_ptr<ResultSink> delimited_writer(std::ostream& out, Delimited delimited) {
  return std::make_unique<DelimitedWriter>(out, delimited);
}

}  // namespace tarn_sql::detail
