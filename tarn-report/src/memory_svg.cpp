/*
 * Draws two SVG pictures of a memory profile. tile_memory_svg plots one tile's regions as boxes,
 * with liveness across and addresses up, while card_memory_svg colours one cell per physical
 * position by the bytes in use there. Both take their window and byte figures from the memory
 * usage functions, so picture, tooltips and legend agree. The drawing helpers append to one Svg in
 * painter's order, so what is drawn later covers what came before. TileLayout holds the scales
 * shared by the tile map's helpers.
 */
#include "tarn/report/memory_svg.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "card_map.hpp"
#include "svg_writer.hpp"
#include "tarn/base/text.hpp"
#include "text_safety.hpp"

namespace tarn_report {
namespace {

using detail::Box;
using detail::CardLayout;
using detail::CardPlacement;
using detail::Svg;
using tarn_package::memory_profile::MemoryProfile;
using tarn_package::memory_profile::MemoryRegion;
using tarn_package::memory_profile::TileMemory;

// Used for the empty cells and for their legend note, so that the two say the same.
constexpr std::string_view kNoTile = "in the profile";

// A live_until of this value means the region stays live to the end; it must not be treated as a
// number on the axis.
constexpr std::size_t kOpenEnd = std::numeric_limits<std::size_t>::max();

std::string decimal(std::uint64_t value) { return tarn::text::decimal(value); }
std::string hex(std::uint64_t value) { return tarn::text::hex_address(value); }

// Gives at most one decimal, cut off rather than rounded, and none when it is zero: 1536 bytes
// give "1.5 KiB", 1100 give "1 KiB" and 1023 give "0.9 KiB".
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
  // Keys are views into the caller's category names, which must outlive this object. The set is
  // sorted, so the same categories get the same colours on each run.
  explicit CategoryColours(const std::set<std::string_view>& categories) {
    static constexpr std::array<std::string_view, 7> kOthers{"#59a14f", "#e15759", "#76b7b2", "#edc948",
                                                             "#b07aa1", "#ff9da7", "#9c755f"};
    std::size_t next = 0;
    for (const auto category : categories) {
      if (category == "home") {
        colours_[category] = "#4e79a7";
      } else if (category == "exchange_staging") {
        colours_[category] = "#f28e2b";
      } else {
        // The palette wraps round: an eighth unknown category gets the first one's colour again.
        colours_[category] = kOthers[next++ % kOthers.size()];
      }
    }
  }
  // Throws for a category that was not passed to the constructor.
  [[nodiscard]] std::string_view of(std::string_view category) const { return colours_.at(category); }
  [[nodiscard]] const std::map<std::string_view, std::string_view>& all() const { return colours_; }

 private:
  std::map<std::string_view, std::string_view> colours_;
};

// The id is what the "url(#reserved)" fills refer to, so the two must change together.
constexpr std::string_view kHatchDefs =
    "<defs><pattern id=\"reserved\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
    "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#d9d9d9\"/>"
    "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#8c8c8c\" stroke-width=\"2\"/></pattern></defs>\n";

// Shows the region's full extent even where the map clips its box to the window. The end address
// is added in 64 bits so that it cannot wrap.
std::string region_tooltip(const MemoryRegion& region) {
  std::string out = region.name;
  out.append("\ncategory: ").append(region.category);
  out.append("\naddress: ").append(hex(region.address));
  out.append(" .. ").append(hex(std::uint64_t{region.address} + region.size));
  out.append(" (").append(decimal(region.size)).append(" bytes)");
  out.append("\ntensor: ").append(region.tensor ? decimal(*region.tensor) : std::string("none"));
  out.append("\nlive: ").append(decimal(region.live_from)).append(" .. ");
  out.append(region.live_until == kOpenEnd ? std::string("open end") : decimal(region.live_until));
  return out;
}

// The part of `text` that fits `width` pixels at about 6.5 pixels a
// character, shortened with an ellipsis; empty when not even a few
// characters fit.
std::string fitted_label(std::string_view text, double width) {
  // The clamp matters because converting a negative double to an unsigned type is undefined. A
  // width of 71 pixels leaves room for 10 characters.
  const auto room = static_cast<std::size_t>(std::max(0.0, (width - 6.0) / 6.5));
  std::string valid_scratch;
  const std::string_view valid = detail::valid_utf8(text, valid_scratch);
  if (detail::display_width(valid) <= room) return std::string(valid);
  // Checked after the full text, so a name of three characters still appears where it fits.
  if (room < 4) return {};
  std::string out;
  std::size_t taken = 0;
  std::size_t index = 0;
  // One place is kept for the ellipsis: with room for 10, nine characters are copied.
  while (index < valid.size() && taken + 1 < room) {
    // Steps over whole UTF-8 sequences so that none is cut in half; the minimum of 1 guarantees
    // that the loop moves on.
    const std::size_t length = std::max<std::size_t>(1, detail::utf8_sequence_length(valid.substr(index)));
    out.append(valid.substr(index, length));
    index += length;
    ++taken;
  }
  out.append("\xE2\x80\xA6");  // U+2026
  return out;
}

// Where the tile map puts things: a fixed frame, and the two axes of the
// plot, liveness across and addresses up.
struct TileLayout {
  static constexpr double kWidth = 1000;
  static constexpr double kHeight = 720;
  static constexpr double kLeft = 80;
  static constexpr double kTop = 64;
  static constexpr double kPlotWidth = 680;
  static constexpr double kPlotHeight = 580;
  static constexpr double kRight = kLeft + kPlotWidth;
  static constexpr double kBottom = kTop + kPlotHeight;

  // Liveness axis: from the earliest live_from to the latest finite end,
  // with room on the right (up to axis_end) for regions that stay live to
  // the end.
  double first = 0;
  double last = 1;
  // Set when at least one region has no finite end, which adds the strip between last and
  // axis_end.
  bool any_open = false;
  double axis_end = 1;
  tarn::AddressRange window;
  double window_size = 1;

  // Scans the regions for the liveness range. A tile without regions keeps the default range of 0
  // to 1, so the axis can still be drawn.
  TileLayout(const TileMemory& tile, tarn::AddressRange address_window) : window(address_window) {
    if (!tile.regions.empty()) {
      first = std::numeric_limits<double>::max();
      last = 0;
      for (const auto& region : tile.regions) {
        first = std::min(first, static_cast<double>(region.live_from));
        // Start points count towards the end of the range too, since an open region has no finite
        // end to offer.
        last = std::max(last, static_cast<double>(region.live_from));
        if (region.live_until == kOpenEnd) {
          any_open = true;
        } else {
          last = std::max(last, static_cast<double>(region.live_until));
        }
      }
      // Keeps the span above zero, as x_of divides by it.
      if (last <= first) last = first + 1;
    }
    // The strip for open regions is an eighth of the span and at least 1 wide: a range of 10 to 90
    // gives an axis_end of 100.
    axis_end = any_open ? last + std::max(1.0, span() / 8) : last;
    // An empty window counts as one byte so that y_of does not divide by zero.
    window_size = std::max(1.0, static_cast<double>(window.end - window.start));
  }

  [[nodiscard]] double span() const { return last - first; }
  // Maps first to kLeft and axis_end to kRight. With first 10 and axis_end 100, a liveness of 55
  // lands halfway across, at 420.
  [[nodiscard]] double x_of(double live) const { return kLeft + (live - first) / (axis_end - first) * kPlotWidth; }
  // SVG's y grows downwards, so the offset is subtracted from the bottom edge: the window's start
  // lies at 644 and its end at 64.
  [[nodiscard]] double y_of(double address) const {
    return kBottom - (address - static_cast<double>(window.start)) / window_size * kPlotHeight;
  }
};

// The usage must have been computed for the same window, because the two lines quote both.
void draw_tile_heading(Svg& svg, const TileMemory& tile, tarn::AddressRange window, const TileUsage& usage) {
  svg.label(TileLayout::kLeft, 24,
            "Tile " + decimal(tile.logical_tile) + " (physical " + decimal(tile.physical_tile) +
                "): " + decimal(tile.regions.size()) + " regions, " + decimal(usage.bytes_in_use) + " bytes in use",
            "font-size=\"16\" font-weight=\"bold\"");
  svg.label(TileLayout::kLeft, 44,
            "window " + hex(window.start) + " .. " + hex(window.end) + ", largest free block " +
                decimal(usage.largest_free_block) + " bytes at " + hex(usage.largest_free_address));
}

// The plot's frame, address ticks every 64 KiB, and liveness ticks at round
// numbers.
void draw_tile_axes(Svg& svg, const TileLayout& layout) {
  using L = TileLayout;
  svg.rect({L::kLeft, L::kTop, L::kPlotWidth, L::kPlotHeight}, "#fbfbfb", {.attributes = " stroke=\"#999999\""});

  const auto& window = layout.window;
  // Rounds the start up to a multiple of 64 KiB, so 0x12345 begins at 0x20000. The counter is 64
  // bits wide because a window ending at 0xFFFFFFFF would make a 32-bit one wrap to zero and never
  // stop.
  for (std::uint64_t address = (std::uint64_t{window.start} + 0xFFFF) / 0x10000 * 0x10000; address <= window.end;
       address += 0x10000) {
    const double y = layout.y_of(static_cast<double>(address));
    svg.line(L::kLeft - 4, y, L::kRight, y, "#e3e3e3");
    svg.label(L::kLeft - 8, y + 4, hex(address), "text-anchor=\"end\" font-size=\"11\"");
  }
  svg.label(18, L::kTop + L::kPlotHeight / 2, "address",
            "text-anchor=\"middle\" transform=\"rotate(-90 18 " +
                decimal(static_cast<std::uint64_t>(L::kTop + L::kPlotHeight / 2)) + ")\"");

  // Steps of 1, 2 or 5 times a power of ten, about five of them.
  const double raw_step = std::max(1.0, layout.span() / 5);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw_step)));
  double step = magnitude;
  // Takes the first candidate that reaches raw_step. A span of 80 gives a raw step of 16 and a
  // magnitude of 10, so the step goes from 10 to 20 and stays there.
  for (const double factor : {2.0, 5.0, 10.0}) {
    if (step < raw_step) step = magnitude * factor;
  }
  // Starts at the first multiple of the step inside the range: from 10 with a step of 20, the
  // ticks are 20, 40, 60 and so on. It stops at last, because the strip beyond stands for no
  // particular liveness.
  for (double live = std::ceil(layout.first / step) * step; live <= layout.last; live += step) {
    const double x = layout.x_of(live);
    svg.line(x, L::kBottom, x, L::kBottom + 4, "#999999");
    char buffer[32];
    // Ticks are whole multiples of a whole step, so printing no decimals loses nothing, and the
    // buffer has room for the 20 digits of a 64-bit value.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, live, std::chars_format::fixed, 0);
    svg.label(x, L::kBottom + 18, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)),
              "text-anchor=\"middle\" font-size=\"11\"");
  }
  if (layout.any_open) svg.label(L::kRight - 2, L::kBottom + 18, "end", "text-anchor=\"end\" font-size=\"11\"");
  svg.label(L::kLeft + L::kPlotWidth / 2, L::kBottom + 40, "liveness (live_from .. live_until)",
            "text-anchor=\"middle\"");
}

// Reservations across the whole time axis, below the regions.
void draw_reservations(Svg& svg, const TileLayout& layout, const MemoryMapOptions& options) {
  const auto& window = layout.window;
  for (const auto& reservation : reservations(options)) {
    // Only the box is clipped to the window; the tooltip further down gives the reservation's full
    // range.
    const double low = std::max<double>(reservation.range.start, window.start);
    const double high = std::min<double>(reservation.range.end, window.end);
    if (high <= low) continue;
    const double top = layout.y_of(high);
    // A minimum height keeps a small reservation visible when its true height is a fraction of a
    // pixel.
    svg.rect({TileLayout::kLeft, top, TileLayout::kPlotWidth, std::max(1.5, layout.y_of(low) - top)}, "url(#reserved)",
             {.title = reservation.name + " " + hex(reservation.range.start) + " .. " + hex(reservation.range.end)});
  }
}

// One group per region: its tooltip, its box, an arrowhead when it stays
// live to the end, and its name where the box is tall enough.
void draw_regions(Svg& svg, const TileLayout& layout, const TileMemory& tile, const CategoryColours& colours) {
  const auto& window = layout.window;
  for (const auto& region : tile.regions) {
    const double low = std::max<double>(region.address, window.start);
    // The end is summed in 64 bits before clipping, so a region reaching past the 32-bit range
    // does not wrap to a low address.
    const double high = std::min<double>(static_cast<double>(std::uint64_t{region.address} + region.size), window.end);
    // The comparison is strict so that a region of size zero inside the window is still drawn, at
    // the minimum height.
    if (high < low) continue;  // wholly outside the window
    const double top = layout.y_of(high);
    const double height = std::max(1.5, layout.y_of(low) - top);
    const double left = layout.x_of(static_cast<double>(region.live_from));
    const bool open = region.live_until == kOpenEnd;
    // An open region runs to the frame's edge. For the others the right side never falls left of
    // the start, even if live_until is below live_from.
    const double right =
        open ? TileLayout::kRight : std::max(left, layout.x_of(static_cast<double>(region.live_until)));
    const double width = std::max(1.5, right - left);
    svg.raw("<g>");
    // The title is the group's first child, so hovering the box, the arrowhead or the name shows
    // the same tooltip.
    svg.title(region_tooltip(region));
    svg.rect({left, top, width, height}, colours.of(region.category),
             {.attributes = " fill-opacity=\"0.85\" stroke=\"#ffffff\" stroke-width=\"0.5\"", .line_break = false});
    if (open) svg.arrow(TileLayout::kRight, top + height / 2 - 5, false);
    // The label's baseline sits 11 pixels below the top, so a lower box could not contain the
    // text.
    if (height >= 13) {
      const auto text = fitted_label(region.name, width);
      if (!text.empty()) svg.label(left + 3, top + 11, text, "font-size=\"11\" fill=\"#ffffff\"");
    }
    svg.raw("</g>\n");
  }
}

// Each category's colour and bytes, the reservations' hatching and the
// arrowhead.
void draw_tile_legend(Svg& svg, const CategoryColours& colours, const TileUsage& usage) {
  double y = TileLayout::kTop + 10;
  const double x = TileLayout::kRight + 24;
  svg.label(x, y, "category", "font-weight=\"bold\"");
  y += 10;
  // Runs in name order and moves y down one line per category, so the reserved and arrowhead
  // entries below follow however many there are.
  for (const auto& [category, colour] : colours.all()) {
    svg.rect({x, y, 14, 14}, colour);
    std::string bytes;
    // A match turns up for each category of the tile, as tile_usage lists even those whose regions
    // lie wholly outside the window; these show "0 KiB".
    for (const auto& entry : usage.by_category) {
      if (entry.category == category) bytes = kib(entry.bytes);
    }
    svg.label(x + 20, y + 11, std::string(category) + " (" + bytes + ")");
    y += 20;
  }
  svg.rect({x, y, 14, 14}, "url(#reserved)");
  svg.label(x + 20, y + 11, "reserved (" + kib(usage.reserved_bytes) + ")");
  y += 20;
  svg.arrow(x + 3, y + 2, true);
  svg.label(x + 20, y + 11, "live to the end");
}

}  // namespace

// Fails when the profile has no such logical tile. Otherwise it works out window, usage, scales
// and colours first and only then draws, since the helpers merely read them.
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
  const TileLayout layout(tile, window);

  // These are views into the profile's own strings, which stay alive for the whole call.
  std::set<std::string_view> categories;
  for (const auto& region : tile.regions) categories.insert(region.category);
  const CategoryColours colours(categories);

  Svg svg;
  svg.open(TileLayout::kWidth, TileLayout::kHeight);
  svg.raw(kHatchDefs);
  draw_tile_heading(svg, tile, window, usage);
  // Grid lines come first, then the reservations, then the regions, so that a region overlapping a
  // reservation stays visible on top of the hatching.
  draw_tile_axes(svg, layout);
  draw_reservations(svg, layout, options);
  draw_regions(svg, layout, tile, colours);
  draw_tile_legend(svg, colours, usage);
  return svg.finish();
}

namespace {

// Category figures can add up to more than the bytes in use, because regions of different
// categories may overlap and the total counts shared bytes once.
std::string cell_tooltip(const TileUsage& usage) {
  std::string out = detail::card_tile_name(usage.logical_tile, usage.physical_tile);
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

// The heading, and the column and row numbers around the grid.
void draw_card_heading(Svg& svg, const std::vector<TileUsage>& usage, tarn::AddressRange window,
                       std::optional<std::size_t> peak) {
  using L = CardLayout;
  std::string heading = "Tile memory in use: " + decimal(usage.size()) + " tiles";
  // There is no peak when the profile has no tiles, and the heading then stops after the count.
  if (peak) {
    const TileUsage& top = usage[*peak];
    heading += ", peak tile " + decimal(top.logical_tile) + " (physical " + decimal(top.physical_tile) + ") with " +
               kib(top.bytes_in_use) + " of " + kib(window.end - window.start);
  }
  svg.label(L::kLeft, 26, heading, "font-size=\"16\" font-weight=\"bold\"");
  svg.label(L::kLeft, 46,
            "23 rows of 64 physical positions; hover a tile for its bytes by category and largest free block",
            "fill=\"#555555\"");
  detail::draw_card_axes(svg);
}

// One cell per position, coloured by use, and the peak tile outlined.
void draw_cells(Svg& svg, const std::vector<TileUsage>& usage, const CardPlacement& placement, double window_size,
                std::optional<std::size_t> peak) {
  using L = CardLayout;
  for (std::size_t position = 0; position < L::kPositions; ++position) {
    // The placement maps a physical position to an index into usage, with kNone where no tile
    // sits.
    if (placement.at[position] == CardPlacement::kNone) {
      detail::draw_empty_cell(svg, position, kNoTile);
      continue;
    }
    const TileUsage& tile = usage[placement.at[position]];
    // The window size is a double, so this is a true fraction and not an integer division that
    // would give zero for nearly all tiles.
    svg.rect(detail::card_cell(position), detail::scale_colour(tile.bytes_in_use / window_size),
             {.title = cell_tooltip(tile)});
  }
  // The remainder keeps the lookup inside the array for a physical number beyond the grid. The
  // comparison then outlines the cell only if the peak tile is the one placed there.
  if (peak && placement.at[usage[*peak].physical_tile % L::kPositions] == *peak) {
    const Box cell = detail::card_cell(usage[*peak].physical_tile);
    // The outline extends 2 pixels past the cell on each side and is drawn after the loop, so
    // neighbouring cells do not cover it.
    svg.rect({cell.x - 2, cell.y - 2, L::kCell + 4, L::kCell + 4}, "none",
             {.attributes = " stroke=\"#e6194b\" stroke-width=\"3\""});
  }
}

// The colour scale with its byte figures, and what the outline, the grey
// cells and any tiles left out mean.
void draw_card_legend(Svg& svg, double window_size, const CardPlacement& placement) {
  using L = CardLayout;
  // The mark numbered i stands for i quarters of the window: with a window of 1 MiB, mark 1 reads
  // "256 KiB".
  detail::draw_colour_bar(svg, "bytes in use of the window",
                          [&](int i) { return kib(static_cast<std::uint64_t>(window_size * i / 4)); });
  // Same stroke as the outline in draw_cells; change both together.
  svg.rect({L::kLeft, L::kNotesLine - 11, L::kCell, L::kCell}, "none",
           {.attributes = " stroke=\"#e6194b\" stroke-width=\"3\""});
  svg.label(L::kLeft + 24, L::kNotesLine, "peak tile");
  detail::draw_empty_note(svg, L::kLeft + 110, kNoTile);
  detail::draw_not_drawn_note(svg, placement);
}

}  // namespace

std::string card_memory_svg(const MemoryProfile& profile, const MemoryMapOptions& options) {
  const auto usage = memory_usage(profile, options);
  const auto window = memory_window(profile);
  // At least 1, because the cell colours divide by it.
  const double window_size = std::max(1.0, static_cast<double>(window.end - window.start));
  const auto peak = peak_tile(usage);
  // Groups by physical position, since the grid shows the hardware's layout and not the logical
  // numbering.
  const auto placement = CardPlacement::of(usage, [](const TileUsage& tile) { return tile.physical_tile; });

  Svg svg;
  svg.open(CardLayout::kWidth, CardLayout::kHeight);
  draw_card_heading(svg, usage, window, peak);
  draw_cells(svg, usage, placement, window_size, peak);
  draw_card_legend(svg, window_size, placement);
  return svg.finish();
}

}  // namespace tarn_report
