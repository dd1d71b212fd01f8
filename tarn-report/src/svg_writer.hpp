// The SVG text writer behind the memory maps and the card's share maps:
// numbers with at most two decimals, every text escaped, so that the
// output is well-formed XML whatever the records' names hold.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/base/text.hpp"
#include "text_safety.hpp"

namespace tarn_report::detail {

// A standalone file, or an element inside an HTML page.
enum class SvgForm { Document, Inline };

inline constexpr std::string_view kFont = "DejaVu Sans, Verdana, sans-serif";

struct Box {
  double x{};
  double y{};
  double width{};
  double height{};
};

// What a rect may carry besides its box and fill: further attributes (each
// with its leading blank), a tooltip, and whether a line break follows it.
struct RectExtras {
  std::string_view attributes;
  std::string_view title;
  bool line_break = true;
};

// Writes SVG text: numbers with at most two decimals, escaped texts.
class Svg {
 public:
  void raw(std::string_view text) { out_.append(text); }
  void number(double value) {
    char buffer[64];
    const double rounded = std::round(value * 100.0) / 100.0;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, rounded == 0.0 ? 0.0 : rounded);
    out_.append(buffer, result.ptr);
  }
  void integer(std::uint64_t value) { tarn::text::append_decimal(out_, value); }
  void text(std::string_view value) {
    const std::size_t from = out_.size();
    detail::append_xml_escaped(out_, value);
    if (!colons_as_references_ || out_.find(':', from) == std::string::npos) return;
    std::string escaped = out_.substr(from);
    out_.resize(from);
    for (const char c : escaped) {
      if (c == ':') {
        out_.append("&#58;");
      } else {
        out_.push_back(c);
      }
    }
  }
  // Texts from here on with their colons as character references, for a
  // page that must name no address, not even in a tooltip.
  void colons_as_references() { colons_as_references_ = true; }
  // name="value" with a leading blank.
  void attribute(std::string_view name, double value) {
    out_.push_back(' ');
    out_.append(name);
    out_.append("=\"");
    number(value);
    out_.push_back('"');
  }
  void attribute(std::string_view name, std::string_view value) {
    out_.push_back(' ');
    out_.append(name);
    out_.append("=\"");
    text(value);
    out_.push_back('"');
  }
  // <rect .../>, or <rect ...><title>...</title></rect> with a tooltip.
  void rect(const Box& box, std::string_view fill, const RectExtras& extras = {}) {
    raw("<rect");
    attribute("x", box.x);
    attribute("y", box.y);
    attribute("width", box.width);
    attribute("height", box.height);
    attribute("fill", fill);
    raw(extras.attributes);
    if (extras.title.empty()) {
      raw("/>");
    } else {
      raw(">");
      title(extras.title);
      raw("</rect>");
    }
    if (extras.line_break) raw("\n");
  }
  void line(double x1, double y1, double x2, double y2, std::string_view stroke) {
    raw("<line");
    attribute("x1", x1);
    attribute("y1", y1);
    attribute("x2", x2);
    attribute("y2", y2);
    attribute("stroke", stroke);
    raw("/>\n");
  }
  // A small right-pointing arrowhead from (x, y): "live to the end".
  void arrow(double x, double y, bool line_break) {
    raw("<path d=\"M");
    number(x);
    raw(" ");
    number(y);
    raw(" l8 5 l-8 5 z\" fill=\"#333333\"/>");
    if (line_break) raw("\n");
  }
  void label(double x, double y, std::string_view value, std::string_view extra = {}) {
    raw("<text");
    attribute("x", x);
    attribute("y", y);
    if (!extra.empty()) {
      raw(" ");
      raw(extra);
    }
    raw(">");
    text(value);
    raw("</text>\n");
  }
  void title(std::string_view value) {
    raw("<title>");
    text(value);
    raw("</title>");
  }
  // The document's head and a white background; an element for an HTML
  // page leaves out the XML declaration and the namespace, which HTML
  // implies (and which would put a URL into the page).
  void open(double width, double height, SvgForm form = SvgForm::Document) {
    raw(form == SvgForm::Document
            ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\""
            : "<svg");
    attribute("width", width);
    attribute("height", height);
    raw(" viewBox=\"0 0 ");
    number(width);
    raw(" ");
    number(height);
    raw("\"");
    attribute("font-family", kFont);
    raw(" font-size=\"12\">\n");
    rect({0, 0, width, height}, "#ffffff");
  }
  std::string finish() {
    raw("</svg>\n");
    return std::move(out_);
  }

 private:
  std::string out_;
  bool colons_as_references_ = false;
};

}  // namespace tarn_report::detail
