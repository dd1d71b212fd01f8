#include "tarn/report/replay_change.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>
#include <string>

namespace tarn_report {
namespace {

using tarn_package::ProfileStepKind;

constexpr std::string_view kBalance = "balance:";
constexpr std::string_view kMedian = "=median";
constexpr std::string_view kOperation = "operation=";
constexpr std::string_view kKind = "kind=";
constexpr std::string_view kKernel = "kernel=";

// Messages begin with the change's text.
class Refusal {
 public:
  explicit Refusal(std::string_view text) : text_(text) {}
  [[nodiscard]] std::unexpected<tarn::Error> operator()(std::string_view what) const {
    std::string message(text_);
    message.append(": ").append(what);
    return tarn::fail(std::move(message));
  }

 private:
  std::string_view text_;
};

std::string quoted(std::string_view text) {
  std::string out("\"");
  out.append(text).append("\"");
  return out;
}

// Digits alone, whole: "017" is 17; none, a sign or anything else fails.
template <class Number>
bool whole_number(std::string_view text, Number& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// `top` / `bottom` in lowest terms, if both then fit 32 bits.
bool lowest_terms(std::uint64_t top, std::uint64_t bottom, Fraction& out) {
  const std::uint64_t divisor = std::gcd(top, bottom);  // bottom is at least 1
  top /= divisor;
  bottom /= divisor;
  if (top > std::numeric_limits<std::uint32_t>::max() || bottom > std::numeric_limits<std::uint32_t>::max())
    return false;
  out = {static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom)};
  return true;
}

// "2", "0.8", "1.25" (at most nine decimals) or "1/2", "2/3".
bool factor_of(std::string_view text, Fraction& out) {
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::uint32_t top = 0;
    std::uint32_t bottom = 0;
    if (!whole_number(text.substr(0, slash), top) || !whole_number(text.substr(slash + 1), bottom) || bottom == 0)
      return false;
    return lowest_terms(top, bottom, out);
  }
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  // 10^9 is a denominator that 32 bits hold.
  if (point != std::string_view::npos && (fraction.empty() || fraction.size() > 9)) return false;
  std::uint32_t units = 0;
  std::uint64_t parts = 0;
  if (!whole_number(whole, units)) return false;
  if (!fraction.empty() && !whole_number(fraction, parts)) return false;
  std::uint64_t scale = 1;
  for (std::size_t n = 0; n < fraction.size(); ++n) scale *= 10;
  return lowest_terms(std::uint64_t{units} * scale + parts, scale, out);
}

// "5,17,100-103" as ascending ranges that neither meet nor touch.
bool tiles_of(std::string_view list, std::vector<TileRange>& out, std::optional<TileRange>& backwards) {
  for (std::size_t from = 0; from <= list.size();) {
    std::size_t to = list.find(',', from);
    if (to == std::string_view::npos) to = list.size();
    const std::string_view item = list.substr(from, to - from);
    const std::size_t dash = item.find('-');
    TileRange range;
    if (!whole_number(item.substr(0, dash), range.first)) return false;
    range.last = range.first;
    if (dash != std::string_view::npos && !whole_number(item.substr(dash + 1), range.last)) return false;
    if (range.last < range.first) {
      backwards = range;
      return false;
    }
    out.push_back(range);
    from = to + 1;
  }
  std::sort(out.begin(), out.end(), [](const TileRange& a, const TileRange& b) { return a.first < b.first; });
  std::vector<TileRange> merged;
  for (const TileRange& range : out) {
    if (!merged.empty() && (merged.back().last >= range.first || merged.back().last + 1 == range.first)) {
      merged.back().last = std::max(merged.back().last, range.last);
    } else {
      merged.push_back(range);
    }
  }
  out = std::move(merged);
  return true;
}

std::optional<ProfileStepKind> kind_named(std::string_view word) {
  if (word == "compute") return ProfileStepKind::Compute;
  if (word == "exchange") return ProfileStepKind::Exchange;
  if (word == "idle") return ProfileStepKind::Idle;
  if (word == "synchronisation" || word == "synchronization") return ProfileStepKind::Synchronization;
  return std::nullopt;
}

tarn::Result<StepSelector> selector_of(std::string_view name, const Refusal& refuse) {
  StepSelector selector;
  if (name.starts_with(kOperation)) {
    name.remove_prefix(kOperation.size());
    if (name.empty()) return refuse("names no operation");
    selector.operation = std::string(name);
  } else if (name.starts_with(kKind)) {
    name.remove_prefix(kKind.size());
    const auto kind = kind_named(name);
    if (!kind) return refuse("kind " + quoted(name) + " is not one of compute, exchange, idle");
    selector.kind = *kind;
  } else {
    if (name.starts_with(kKernel)) name.remove_prefix(kKernel.size());
    if (name.empty()) return refuse("names no kernel");
    selector.kernel = std::string(name);
  }
  if (selector.kind == ProfileStepKind::Synchronization)
    return refuse("synchronisation waits are what the replay works out; they cannot be changed");
  return selector;
}

}  // namespace

std::string_view replay_kind_name(ProfileStepKind kind) noexcept {
  switch (kind) {
    case ProfileStepKind::Compute:
      return "compute";
    case ProfileStepKind::Exchange:
      return "exchange";
    case ProfileStepKind::Idle:
      return "idle";
    case ProfileStepKind::Synchronization:
      break;
  }
  return "synchronisation";
}

tarn::Result<ReplayChange> parse_replay_change(std::string_view text) {
  const Refusal refuse(text);
  ReplayChange change{.text = std::string(text), .what = MedianTile{}};
  if (text.starts_with(kBalance)) {
    auto selector = selector_of(text.substr(kBalance.size()), refuse);
    if (!selector) return std::unexpected(selector.error());
    change.what = BalanceSteps{.steps = std::move(*selector)};
    return change;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (text.ends_with(kMedian)) {
      const std::string_view tile = text.substr(0, text.size() - kMedian.size());
      MedianTile median;
      if (!whole_number(tile, median.tile)) return refuse("tile " + quoted(tile) + " is not a tile number");
      change.what = median;
      return change;
    }
    return refuse("expected KERNEL:FACTOR[@TILES], balance:KERNEL or TILE=median");
  }
  auto selector = selector_of(text.substr(0, colon), refuse);
  if (!selector) return std::unexpected(selector.error());
  ScaleSteps scale{.steps = std::move(*selector), .factor = {}, .tiles = {}};
  const std::string_view rest = text.substr(colon + 1);
  const std::size_t at = rest.find('@');
  const std::string_view factor = rest.substr(0, at);
  if (!factor_of(factor, scale.factor)) {
    return refuse("factor " + quoted(factor) + " is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2");
  }
  if (std::uint64_t{scale.factor.numerator} > std::uint64_t{kMostReplayFactor} * scale.factor.denominator) {
    return refuse("factor " + std::string(factor) + " is not from 0 to " + std::to_string(kMostReplayFactor));
  }
  if (at != std::string_view::npos) {
    const std::string_view list = rest.substr(at + 1);
    std::optional<TileRange> backwards;
    if (!tiles_of(list, scale.tiles, backwards)) {
      if (backwards) {
        return refuse("tiles " + std::to_string(backwards->first) + "-" + std::to_string(backwards->last) +
                      " run backwards");
      }
      return refuse("tiles " + quoted(list) + " are not a list of tiles and ranges such as 5,17,100-103");
    }
  }
  change.what = std::move(scale);
  return change;
}

}  // namespace tarn_report
