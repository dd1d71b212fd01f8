/*
 * Builds the common pieces of an HTML page by appending to the one string an Html object holds.
 * Markup goes in unchanged through raw(), while names, notes and other shown texts pass through
 * text(), which escapes them. Order matters, since nothing is buffered apart: page_style() closes
 * the head and opens the body, so whatever belongs in the head must be written before it, and
 * table_head() leaves a tbody open that table_end() closes.
 */
#include "html_page.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "text_safety.hpp"

namespace tarn_report::detail {

std::string exact(double value) {
  char buffer[64];
  // Below 2^53 a whole number prints in full in fixed form; the shortest form would turn 100000
  // into "1e+05". Infinities fail the range test and take the other branch.
  const bool whole = value == std::floor(value) && std::fabs(value) < 0x1p53;
  const auto result = whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0)
                            : std::to_chars(buffer, buffer + sizeof buffer, value);
  return {buffer, result.ptr};
}

double share_of(std::uint64_t part, std::uint64_t whole) noexcept {
  // An empty whole gives a share of 0 instead of the NaN of 0/0.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

void Html::text(std::string_view text) {
  const std::size_t from = out_.size();
  append_xml_escaped(out_, text);
  // The search starts at `from`, so colons in markup written earlier, such as style rules, stay as
  // they are.
  const auto colon = out_.find(':', from);
  if (colon == std::string::npos) return;
  std::string tail = out_.substr(colon);
  out_.resize(colon);
  for (const char c : tail) {
    if (c == ':') {
      // Added after the XML escaping, so its ampersand is not escaped a second time.
      out_.append("&#58;");
    } else {
      out_.push_back(c);
    }
  }
}

void Html::element(std::string_view tag, std::string_view content) {
  raw("<");
  raw(tag);
  raw(">");
  text(content);
  raw("</");
  // The closing tag drops the attributes: `p class="note"` ends as `</p>`. Without a blank, find()
  // gives npos and the whole tag is kept.
  raw(tag.substr(0, tag.find(' ')));
  raw(">");
}

void Html::cell(std::string_view shown, std::string_view exact_value) {
  raw("<td data-v=\"");
  raw(exact_value);
  raw("\">");
  text(shown);
  raw("</td>");
}

void Html::cell_count(std::uint64_t count) {
  // Only the shown text goes through a double; data-v, which the sort script reads, keeps every
  // digit.
  cell(readable_count(static_cast<double>(count)), tarn::text::decimal(count));
}

void Html::table_head(std::string_view id, std::initializer_list<std::string_view> columns) {
  raw("<table class=\"sort\" id=\"");
  raw(id);
  raw("\">\n<thead><tr>");
  for (const auto column : columns) element("th", column);
  raw("</tr></thead>\n<tbody>\n");
}

void Html::table_end(std::size_t left_out, std::string_view what, std::string_view where) {
  raw("</tbody>\n</table>\n");
  if (left_out == 0) return;
  std::string note = tarn::text::decimal(left_out);
  note.append(" more ").append(what).append(" not shown");
  if (!where.empty()) note.append(", all in ").append(where);
  element("p class=\"note\"", note);
  raw("\n");
}

void page_style(Html& html, std::string_view extra) {
  html.raw("<style>\n");
  html.raw(kPageStyle);
  html.raw(extra);
  html.raw("</style>\n</head>\n<body>\n");
}

void path_bar(Html& html, std::span<const BarPart> parts, double whole, std::uint64_t path_cycles,
              std::uint64_t run_cycles) {
  constexpr double kWidth = 1000;
  constexpr double kBar = 28;
  html.raw("<svg width=\"1000\" height=\"32\" viewBox=\"0 0 1000 32\" role=\"img\">");
  double x = 0;
  for (const BarPart& part : parts) {
    // Scaled by `whole`, as the run's outline is, so the two compare by eye: 500 cycles of 2000
    // are 250 wide. With any parts, `whole` must be above zero.
    const double width = static_cast<double>(part.cycles) / whole * kWidth;
    html.raw("<rect class=\"k" + tarn::text::decimal(part.colour) + "\" x=\"" + exact(x) + "\" y=\"2\" width=\"" +
             exact(width) + "\" height=\"" + exact(kBar) + "\"><title>");
    // The tooltip's share is of the path, not of `whole`, so it can differ from the part's share
    // of the width.
    html.text(part.name + ": " + html.time(part.cycles) + ", " + readable_share(share_of(part.cycles, path_cycles)) +
              " of the path");
    html.raw("</title></rect>");
    x += width;
  }
  // Never a negative width, as for an empty run.
  html.raw("<rect class=\"run\" x=\"0.5\" y=\"1.5\" width=\"" +
           exact(std::max(0.0, static_cast<double>(run_cycles) / whole * kWidth - 1)) + "\" height=\"" +
           exact(kBar + 1) + "\"><title>");
  html.text("the run: " + html.time(run_cycles));
  html.raw("</title></rect></svg>\n");
}

void file_links(Html& html, const std::vector<std::string>& files,
                const std::function<std::string_view(std::string_view)>& note_of) {
  if (files.empty()) return;
  html.raw("<h2>Files</h2>\n<ul>\n");
  for (const auto& file : files) {
    // Relative and percent-encoded: a name can never be read as a scheme.
    html.raw("<li><a href=\"./");
    for (const char c : file) {
      // Plain char may be signed; a negative value shifted right would index outside kHex.
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '.' ||
          c == '-' || c == '_') {
        html.raw(std::string_view(&c, 1));
      } else {
        constexpr std::string_view kHex = "0123456789ABCDEF";
        // Each byte is encoded by itself: a blank (0x20) becomes "%20", a slash "%2F". There is no
        // terminating null, hence the explicit length of 3.
        const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xFu]};
        html.raw(std::string_view(escaped, 3));
      }
    }
    html.raw("\">");
    html.text(file);
    html.raw("</a>");
    const std::string_view note = note_of(file);
    if (!note.empty()) {
      html.raw(": ");
      html.text(note);
    }
    html.raw("</li>\n");
  }
  html.raw("</ul>\n");
}

}  // namespace tarn_report::detail
