#include "tarn/report/memory_svg.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "tarn/base/text.hpp"
#include "tarn/exchange/topology.hpp"
#include "text_safety.hpp"

namespace tarn_report {
namespace {

using tarn_package::memory_profile::MemoryProfile;
using tarn_package::memory_profile::MemoryRegion;
using tarn_package::memory_profile::TileMemory;

constexpr std::size_t OPEN_END = std::numeric_limits<std::size_t>::max();
constexpr std::string_view FONT = "DejaVu Sans, Verdana, sans-serif";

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
  void text(std::string_view value) { detail::append_xml_escaped(out_, value); }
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
  void rect(double x, double y, double width, double height, std::string_view fill) {
    raw("<rect");
    attribute("x", x);
    attribute("y", y);
    attribute("width", width);
    attribute("height", height);
    attribute("fill", fill);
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
  void open(double width, double height) {
    raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"");
    attribute("width", width);
    attribute("height", height);
    raw(" viewBox=\"0 0 ");
    number(width);
    raw(" ");
    number(height);
    raw("\"");
    attribute("font-family", FONT);
    raw(" font-size=\"12\">\n");
    rect(0, 0, width, height, "#ffffff");
    raw("/>\n");
  }
  std::string finish() {
    raw("</svg>\n");
    return std::move(out_);
  }

 private:
  std::string out_;
};

std::string decimal(std::uint64_t value) { return tarn::text::decimal(value); }
std::string hex(std::uint64_t value) { return tarn::text::hex_address(value); }

std::string kib(std::uint64_t bytes) {
  std::string out = decimal(bytes / 1024);
  const std::uint64_t tenths = bytes % 1024 * 10 / 1024;
  if (tenths != 0) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + tenths));
  }
  out.append(" KiB");
  return out;
}

// Colours of the known categories, then a palette for any others in name
// order.
class CategoryColours {
 public:
  explicit CategoryColours(const std::set<std::string_view>& categories) {
    static constexpr std::array<std::string_view, 7> OTHERS{"#59a14f", "#e15759", "#76b7b2", "#edc948",
                                                            "#b07aa1", "#ff9da7", "#9c755f"};
    std::size_t next = 0;
    for (const auto category : categories) {
      if (category == "home") {
        colours_[category] = "#4e79a7";
      } else if (category == "exchange_staging") {
        colours_[category] = "#f28e2b";
      } else {
        colours_[category] = OTHERS[next++ % OTHERS.size()];
      }
    }
  }
  [[nodiscard]] std::string_view of(std::string_view category) const { return colours_.at(category); }
  [[nodiscard]] const std::map<std::string_view, std::string_view>& all() const { return colours_; }

 private:
  std::map<std::string_view, std::string_view> colours_;
};

constexpr std::string_view HATCH_DEFS =
    "<defs><pattern id=\"reserved\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
    "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#d9d9d9\"/>"
    "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#8c8c8c\" stroke-width=\"2\"/></pattern></defs>\n";

std::string region_tooltip(const MemoryRegion& region) {
  std::string out = region.name;
  out.append("\ncategory: ").append(region.category);
  out.append("\naddress: ").append(hex(region.address));
  out.append(" .. ").append(hex(std::uint64_t{region.address} + region.size));
  out.append(" (").append(decimal(region.size)).append(" bytes)");
  out.append("\ntensor: ").append(region.tensor ? decimal(*region.tensor) : std::string("none"));
  out.append("\nlive: ").append(decimal(region.live_from)).append(" .. ");
  out.append(region.live_until == OPEN_END ? std::string("open end") : decimal(region.live_until));
  return out;
}

// The part of `text` that fits `width` pixels at about 6.5 pixels a
// character, shortened with an ellipsis; empty when not even a few
// characters fit.
std::string fitted_label(std::string_view text, double width) {
  const auto room = static_cast<std::size_t>(std::max(0.0, (width - 6.0) / 6.5));
  std::string valid_scratch;
  const std::string_view valid = detail::valid_utf8(text, valid_scratch);
  if (detail::display_width(valid) <= room) return std::string(valid);
  if (room < 4) return {};
  std::string out;
  std::size_t taken = 0;
  std::size_t index = 0;
  while (index < valid.size() && taken + 1 < room) {
    const std::size_t length = std::max<std::size_t>(1, detail::utf8_sequence_length(valid.substr(index)));
    out.append(valid.substr(index, length));
    index += length;
    ++taken;
  }
  out.append("\xE2\x80\xA6");  // U+2026
  return out;
}

}  // namespace

tarn::Result<std::string> tile_memory_svg(const MemoryProfile& profile, std::uint16_t logical_tile,
                                          const MemoryMapOptions& options) {
  const auto found = std::find_if(profile.tiles.begin(), profile.tiles.end(),
                                  [&](const TileMemory& tile) { return tile.logical_tile == logical_tile; });
  if (found == profile.tiles.end()) {
    return tarn::fail("logical tile " + decimal(logical_tile) + " is not in the memory profile");
  }
  const TileMemory& tile = *found;
  const auto window = memory_window(profile);
  const auto usage = tile_usage(tile, window, options);

  constexpr double WIDTH = 1000;
  constexpr double HEIGHT = 720;
  constexpr double LEFT = 80;
  constexpr double TOP = 64;
  constexpr double PLOT_WIDTH = 680;
  constexpr double PLOT_HEIGHT = 580;
  constexpr double RIGHT = LEFT + PLOT_WIDTH;
  constexpr double BOTTOM = TOP + PLOT_HEIGHT;

  // Liveness axis: from the earliest live_from to the latest finite end,
  // with room on the right for regions that stay live to the end.
  double first = 0;
  double last = 1;
  bool any_open = false;
  if (!tile.regions.empty()) {
    first = std::numeric_limits<double>::max();
    last = 0;
    for (const auto& region : tile.regions) {
      first = std::min(first, static_cast<double>(region.live_from));
      last = std::max(last, static_cast<double>(region.live_from));
      if (region.live_until == OPEN_END) {
        any_open = true;
      } else {
        last = std::max(last, static_cast<double>(region.live_until));
      }
    }
    if (last <= first) last = first + 1;
  }
  const double span = last - first;
  const double axis_end = any_open ? last + std::max(1.0, span / 8) : last;
  const auto x_of = [&](double live) { return LEFT + (live - first) / (axis_end - first) * PLOT_WIDTH; };
  const double window_size = std::max(1.0, static_cast<double>(window.end - window.start));
  const auto y_of = [&](double address) {
    return BOTTOM - (address - static_cast<double>(window.start)) / window_size * PLOT_HEIGHT;
  };

  std::set<std::string_view> categories;
  for (const auto& region : tile.regions) categories.insert(region.category);
  const CategoryColours colours(categories);

  Svg svg;
  svg.open(WIDTH, HEIGHT);
  svg.raw(HATCH_DEFS);
  svg.label(LEFT, 24,
            "Tile " + decimal(tile.logical_tile) + " (physical " + decimal(tile.physical_tile) +
                "): " + decimal(tile.regions.size()) + " regions, " + decimal(usage.bytes_in_use) + " bytes in use",
            "font-size=\"16\" font-weight=\"bold\"");
  svg.label(LEFT, 44,
            "window " + hex(window.start) + " .. " + hex(window.end) + ", largest free block " +
                decimal(usage.largest_free_block) + " bytes at " + hex(usage.largest_free_address));
  svg.rect(LEFT, TOP, PLOT_WIDTH, PLOT_HEIGHT, "#fbfbfb");
  svg.raw(" stroke=\"#999999\"/>\n");

  // Address ticks every 64 KiB.
  for (std::uint64_t address = (std::uint64_t{window.start} + 0xFFFF) / 0x10000 * 0x10000; address <= window.end;
       address += 0x10000) {
    const double y = y_of(static_cast<double>(address));
    svg.raw("<line");
    svg.attribute("x1", LEFT - 4);
    svg.attribute("y1", y);
    svg.attribute("x2", RIGHT);
    svg.attribute("y2", y);
    svg.raw(" stroke=\"#e3e3e3\"/>\n");
    svg.label(LEFT - 8, y + 4, hex(address), "text-anchor=\"end\" font-size=\"11\"");
  }
  svg.label(18, TOP + PLOT_HEIGHT / 2, "address",
            "text-anchor=\"middle\" transform=\"rotate(-90 18 " +
                decimal(static_cast<std::uint64_t>(TOP + PLOT_HEIGHT / 2)) + ")\"");
  // Liveness ticks at round numbers: steps of 1, 2 or 5 times a power of ten,
  // about five of them.
  const double raw_step = std::max(1.0, span / 5);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw_step)));
  double step = magnitude;
  for (const double factor : {2.0, 5.0, 10.0}) {
    if (step < raw_step) step = magnitude * factor;
  }
  for (double live = std::ceil(first / step) * step; live <= last; live += step) {
    const double x = x_of(live);
    svg.raw("<line");
    svg.attribute("x1", x);
    svg.attribute("y1", BOTTOM);
    svg.attribute("x2", x);
    svg.attribute("y2", BOTTOM + 4);
    svg.raw(" stroke=\"#999999\"/>\n");
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, live, std::chars_format::fixed, 0);
    svg.label(x, BOTTOM + 18, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)),
              "text-anchor=\"middle\" font-size=\"11\"");
  }
  if (any_open) svg.label(RIGHT - 2, BOTTOM + 18, "end", "text-anchor=\"end\" font-size=\"11\"");
  svg.label(LEFT + PLOT_WIDTH / 2, BOTTOM + 40, "liveness (live_from .. live_until)", "text-anchor=\"middle\"");

  // Reservations across the whole time axis, below the regions.
  for (const auto& reservation : reservations(options)) {
    const double low = std::max<double>(reservation.range.start, window.start);
    const double high = std::min<double>(reservation.range.end, window.end);
    if (high <= low) continue;
    const double top = y_of(high);
    svg.rect(LEFT, top, PLOT_WIDTH, std::max(1.5, y_of(low) - top), "url(#reserved)");
    svg.raw(">");
    svg.title(reservation.name + " " + hex(reservation.range.start) + " .. " + hex(reservation.range.end));
    svg.raw("</rect>\n");
  }

  for (const auto& region : tile.regions) {
    const double low = std::max<double>(region.address, window.start);
    const double high = std::min<double>(static_cast<double>(std::uint64_t{region.address} + region.size), window.end);
    if (high < low) continue;  // wholly outside the window
    const double top = y_of(high);
    const double height = std::max(1.5, y_of(low) - top);
    const double left = x_of(static_cast<double>(region.live_from));
    const bool open = region.live_until == OPEN_END;
    const double right = open ? RIGHT : std::max(left, x_of(static_cast<double>(region.live_until)));
    const double width = std::max(1.5, right - left);
    svg.raw("<g>");
    svg.title(region_tooltip(region));
    svg.rect(left, top, width, height, colours.of(region.category));
    svg.raw(" fill-opacity=\"0.85\" stroke=\"#ffffff\" stroke-width=\"0.5\"/>");
    if (open) {
      // An arrowhead at the edge: the region is still live at the end.
      const double middle = top + height / 2;
      svg.raw("<path d=\"M");
      svg.number(RIGHT);
      svg.raw(" ");
      svg.number(middle - 5);
      svg.raw(" l8 5 l-8 5 z\" fill=\"#333333\"/>");
    }
    if (height >= 13) {
      const auto text = fitted_label(region.name, width);
      if (!text.empty()) svg.label(left + 3, top + 11, text, "font-size=\"11\" fill=\"#ffffff\"");
    }
    svg.raw("</g>\n");
  }

  // Legend.
  double legend_y = TOP + 10;
  const double legend_x = RIGHT + 24;
  svg.label(legend_x, legend_y, "category", "font-weight=\"bold\"");
  legend_y += 10;
  for (const auto& [category, colour] : colours.all()) {
    svg.rect(legend_x, legend_y, 14, 14, colour);
    svg.raw("/>\n");
    std::string bytes;
    for (const auto& entry : usage.by_category) {
      if (entry.category == category) bytes = kib(entry.bytes);
    }
    svg.label(legend_x + 20, legend_y + 11, std::string(category) + " (" + bytes + ")");
    legend_y += 20;
  }
  svg.rect(legend_x, legend_y, 14, 14, "url(#reserved)");
  svg.raw("/>\n");
  svg.label(legend_x + 20, legend_y + 11, "reserved (" + kib(usage.reserved_bytes) + ")");
  legend_y += 20;
  svg.raw("<path d=\"M");
  svg.number(legend_x + 3);
  svg.raw(" ");
  svg.number(legend_y + 2);
  svg.raw(" l8 5 l-8 5 z\" fill=\"#333333\"/>\n");
  svg.label(legend_x + 20, legend_y + 11, "live to the end");
  return svg.finish();
}

namespace {

// A perceptually even scale from dark blue (empty) to yellow (full).
std::string usage_colour(double fraction) {
  static constexpr std::array<std::array<double, 3>, 9> STOPS{{{68, 1, 84},
                                                               {71, 44, 122},
                                                               {59, 81, 139},
                                                               {44, 113, 142},
                                                               {33, 144, 141},
                                                               {39, 173, 129},
                                                               {92, 200, 99},
                                                               {170, 220, 50},
                                                               {253, 231, 37}}};
  fraction = std::clamp(fraction, 0.0, 1.0);
  const double position = fraction * (STOPS.size() - 1);
  const auto low = std::min(static_cast<std::size_t>(position), STOPS.size() - 2);
  const double t = position - static_cast<double>(low);
  std::string out = "#";
  constexpr std::string_view HEX = "0123456789abcdef";
  for (std::size_t channel = 0; channel < 3; ++channel) {
    const double value = STOPS[low][channel] + (STOPS[low + 1][channel] - STOPS[low][channel]) * t;
    const auto byte = static_cast<unsigned>(std::lround(std::clamp(value, 0.0, 255.0)));
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 0xFu]);
  }
  return out;
}

std::string cell_tooltip(const TileUsage& usage) {
  std::string out = "tile " + decimal(usage.logical_tile) + " (physical " + decimal(usage.physical_tile) + ", row " +
                    decimal(usage.physical_tile / tarn_exchange::HB40_ROW_WIDTH) + ", position " +
                    decimal(usage.physical_tile % tarn_exchange::HB40_ROW_WIDTH) + ")";
  out.append("\n").append(decimal(usage.bytes_in_use)).append(" bytes in use in ");
  out.append(decimal(usage.regions)).append(" regions");
  for (const auto& entry : usage.by_category) {
    out.append("\n  ").append(entry.category).append(": ").append(decimal(entry.bytes)).append(" bytes");
  }
  out.append("\nreserved: ").append(decimal(usage.reserved_bytes)).append(" bytes");
  out.append("\nlargest free block: ").append(decimal(usage.largest_free_block)).append(" bytes at ");
  out.append(hex(usage.largest_free_address));
  return out;
}

}  // namespace

std::string card_memory_svg(const MemoryProfile& profile, const MemoryMapOptions& options) {
  using tarn_exchange::HB40_ROW_WIDTH;
  using tarn_exchange::HB40_ROWS;
  constexpr std::size_t POSITIONS = std::size_t{HB40_ROWS} * HB40_ROW_WIDTH;
  constexpr double CELL = 15;
  constexpr double PITCH = 17;
  constexpr double LEFT = 44;
  constexpr double TOP = 76;
  constexpr double GRID_WIDTH = HB40_ROW_WIDTH * PITCH;
  constexpr double GRID_HEIGHT = HB40_ROWS * PITCH;
  constexpr double WIDTH = LEFT + GRID_WIDTH + 24;
  constexpr double HEIGHT = TOP + GRID_HEIGHT + 110;

  const auto usage = memory_usage(profile, options);
  const auto window = memory_window(profile);
  const double window_size = std::max(1.0, static_cast<double>(window.end - window.start));
  const auto peak = peak_tile(usage);

  std::vector<const TileUsage*> at(POSITIONS, nullptr);
  std::size_t off_card = 0;
  std::size_t doubled = 0;
  for (const auto& tile : usage) {
    if (tile.physical_tile >= POSITIONS) {
      ++off_card;
    } else if (at[tile.physical_tile] != nullptr) {
      ++doubled;
    } else {
      at[tile.physical_tile] = &tile;
    }
  }

  Svg svg;
  svg.open(WIDTH, HEIGHT);
  std::string heading = "Tile memory in use: " + decimal(usage.size()) + " tiles";
  if (peak) {
    const TileUsage& top = usage[*peak];
    heading += ", peak tile " + decimal(top.logical_tile) + " (physical " + decimal(top.physical_tile) + ") with " +
               kib(top.bytes_in_use) + " of " + kib(window.end - window.start);
  }
  svg.label(LEFT, 26, heading, "font-size=\"16\" font-weight=\"bold\"");
  svg.label(LEFT, 46, "23 rows of 64 physical positions; hover a tile for its bytes by category and largest free block",
            "fill=\"#555555\"");
  for (std::uint16_t column = 0; column < HB40_ROW_WIDTH; column += 8) {
    svg.label(LEFT + column * PITCH + CELL / 2, TOP - 8, decimal(column), "text-anchor=\"middle\" font-size=\"10\"");
  }
  for (std::uint16_t row = 0; row < HB40_ROWS; ++row) {
    svg.label(LEFT - 8, TOP + row * PITCH + 11, decimal(row), "text-anchor=\"end\" font-size=\"10\"");
  }

  for (std::size_t position = 0; position < POSITIONS; ++position) {
    const double x = LEFT + static_cast<double>(position % HB40_ROW_WIDTH) * PITCH;
    const double y = TOP + static_cast<double>(position / HB40_ROW_WIDTH) * PITCH;
    const TileUsage* tile = at[position];
    if (tile == nullptr) {
      svg.rect(x, y, CELL, CELL, "#eeeeee");
      svg.raw(" stroke=\"#cccccc\">");
      svg.title("physical position " + decimal(position) + ": no tile in the profile");
      svg.raw("</rect>\n");
      continue;
    }
    svg.rect(x, y, CELL, CELL, usage_colour(tile->bytes_in_use / window_size));
    svg.raw(">");
    svg.title(cell_tooltip(*tile));
    svg.raw("</rect>\n");
  }
  if (peak && at[usage[*peak].physical_tile % POSITIONS] == &usage[*peak]) {
    const auto position = usage[*peak].physical_tile;
    svg.rect(LEFT + (position % HB40_ROW_WIDTH) * PITCH - 2, TOP + (position / HB40_ROW_WIDTH) * PITCH - 2, CELL + 4,
             CELL + 4, "none");
    svg.raw(" stroke=\"#e6194b\" stroke-width=\"3\"/>\n");
  }

  // Colour bar.
  const double bar_y = TOP + GRID_HEIGHT + 22;
  constexpr double BAR_WIDTH = 400;
  constexpr int STEPS = 40;
  for (int i = 0; i < STEPS; ++i) {
    svg.rect(LEFT + BAR_WIDTH * i / STEPS, bar_y, BAR_WIDTH / STEPS + 0.5, 14, usage_colour((i + 0.5) / STEPS));
    svg.raw("/>\n");
  }
  for (int i = 0; i <= 4; ++i) {
    const auto bytes = static_cast<std::uint64_t>(window_size * i / 4);
    svg.label(LEFT + BAR_WIDTH * i / 4, bar_y + 30, kib(bytes), "text-anchor=\"middle\" font-size=\"10\"");
  }
  svg.label(LEFT + BAR_WIDTH + 16, bar_y + 12, "bytes in use of the window");
  double note_y = bar_y + 56;
  svg.rect(LEFT, note_y - 11, CELL, CELL, "none");
  svg.raw(" stroke=\"#e6194b\" stroke-width=\"3\"/>\n");
  svg.label(LEFT + 24, note_y, "peak tile");
  svg.rect(LEFT + 110, note_y - 11, CELL, CELL, "#eeeeee");
  svg.raw(" stroke=\"#cccccc\"/>\n");
  svg.label(LEFT + 134, note_y, "no tile in the profile");
  if (off_card > 0 || doubled > 0) {
    svg.label(LEFT + 320, note_y,
              "not drawn: " + decimal(off_card) + " tiles outside the card, " + decimal(doubled) +
                  " tiles at an occupied position",
              "fill=\"#b00000\"");
  }
  return svg.finish();
}

}  // namespace tarn_report
