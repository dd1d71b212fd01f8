// The aligned table of a terminal: widths from the first rows, then every
// row as it comes.
#include <algorithm>
#include <vector>

#include "result_writers.hpp"
#include "text_forms.hpp"

namespace tarn_sql::detail {
namespace {

// Rows held back to measure the columns before the table starts.
constexpr std::size_t kMeasuredRows = 1000;

// Works in two phases for each statement: row() holds formatted cells and widens the columns until
// start() prints them, after which rows are written directly with the widths fixed.
class TextTable final : public ResultSink {
 public:
  explicit TextTable(std::ostream& out) : out_(out) {}

  void begin(std::span<const ResultColumn> columns) override {
    // A blank line sets this table apart from one already shown.
    if (tables_ > 0) out_.text().push_back('\n');
    header_.clear();
    for (const ResultColumn& column : columns) {
      std::string name;
      append_display_text(name, column.name);
      header_.push_back(std::move(name));
    }
    widths_.assign(columns.size(), 0);
    // The header sets the least width of each column.
    for (std::size_t i = 0; i < columns.size(); ++i) widths_[i] = display_width(header_[i]);
    cells_.clear();
    held_ = 0;
    started_ = false;
  }

  void row(std::span<const Value> values) override {
    // The widths no longer change here, so a later cell that is wider than its column is written
    // whole and pushes the rest of its row to the right.
    if (started_) {
      write_row(values);
      out_.maybe_flush();
      return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      Cell cell{.right = values[i].kind == Value::Kind::Integer || values[i].kind == Value::Kind::Real};
      format(cell.text, values[i]);
      // Measured as displayed, not in bytes, since a UTF-8 character can take several bytes.
      widths_[i] = std::max(widths_[i], display_width(cell.text));
      cells_.push_back(std::move(cell));
    }
    // The thousandth row is held and measured like the others, and then starts the table; a
    // shorter result is started by end().
    if (++held_ == kMeasuredRows) start();
  }

  void end(bool complete) override {
    // A statement that failed before its first row shows no table.
    if (!started_ && (complete || held_ > 0)) start();
    out_.flush();
  }

 private:
  struct Cell {
    std::string text;
    bool right{false};
  };

  static void format(std::string& out, const Value& value) {
    if (value.kind == Value::Kind::Text) {
      append_display_text(out, value.bytes);
    } else {
      append_plain(out, value);
    }
  }

  // The widths are unsigned, so the comparison comes first: a cell of 8 in a column of 5 would
  // otherwise ask for a huge number of spaces.
  void pad(std::size_t column, std::size_t width) {
    out_.text().append(widths_[column] > width ? widths_[column] - width : 0, ' ');
  }

  void write_cell(std::size_t column, std::string_view text, bool right) {
    std::string& out = out_.text();
    if (column > 0) out.append("  ");
    const std::size_t width = display_width(text);
    // A left-aligned last column is not padded, which keeps trailing spaces off the lines.
    const bool last = column + 1 == widths_.size();
    if (right) pad(column, width);
    out.append(text);
    if (!right && !last) pad(column, width);
  }

  // The header, its rule and the rows held; later rows go straight out.
  void start() {
    started_ = true;
    ++tables_;
    std::string& out = out_.text();
    for (std::size_t i = 0; i < header_.size(); ++i) write_cell(i, header_[i], false);
    out.push_back('\n');
    for (std::size_t i = 0; i < header_.size(); ++i) {
      if (i > 0) out.append("  ");
      out.append(widths_[i], '-');
    }
    out.push_back('\n');
    const std::size_t columns = header_.size();
    for (std::size_t r = 0; r < held_; ++r) {
      for (std::size_t i = 0; i < columns; ++i) {
        // The held cells lie in one flat list: with 3 columns, row 2, column 1 is cell 7.
        const Cell& cell = cells_[r * columns + i];
        write_cell(i, cell.text, cell.right);
      }
      out.push_back('\n');
      out_.maybe_flush();
    }
    // The held rows are not needed again, so their memory is given up before the rest of a
    // possibly long result streams through.
    cells_.clear();
    cells_.shrink_to_fit();
  }

  void write_row(std::span<const Value> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Reused from cell to cell, so it is cleared before each one.
      scratch_.clear();
      format(scratch_, values[i]);
      write_cell(i, scratch_, values[i].kind == Value::Kind::Integer || values[i].kind == Value::Kind::Real);
    }
    out_.text().push_back('\n');
  }

  Output out_;
  std::vector<std::string> header_;
  std::vector<std::size_t> widths_;
  std::vector<Cell> cells_;  // the rows held, row after row
  std::size_t held_{0};
  bool started_{false};
  std::size_t tables_{0};
  std::string scratch_;
};

}  // namespace

std::unique_ptr<ResultSink> text_writer(std::ostream& out) { return std::make_unique<TextTable>(out); }

}  // namespace tarn_sql::detail
