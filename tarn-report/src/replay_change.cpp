/*
 * Turns the text of a requested change into a ReplayChange: steps scaled by a factor, steps
 * balanced over the tiles, or one tile's median. parse_replay_change tells the forms apart by the
 * "balance:" prefix first, then by the last colon, then by the "=median" ending. The two forms
 * that name steps share selector_of, which reads an operation, a kind or a kernel. Each failure
 * goes through one Refusal, so that its message begins with the text as given.
 */
#include "tarn/report/replay_change.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include "tarn/base/factor_text.hpp"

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
  // A view, not a copy: the text given to parse_replay_change must stay alive while the refusal is
  // in use.
  std::string_view text_;
};

std::string quoted(std::string_view text) {
  std::string out("\"");
  out.append(text).append("\"");
  return out;
}

// Digits alone, whole: "017" is 17; none, a sign or anything else fails.
bool whole_number(std::string_view text, std::size_t& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must succeed and reach the end of the text. "12x" stops at the x and fails, and so
  // does a number too large for size_t.
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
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
    // The prefix is optional, but it lets a kernel be named whose own name would be read
    // otherwise: "kernel=kind=idle" selects the kernel "kind=idle".
    if (name.starts_with(kKernel)) name.remove_prefix(kKernel.size());
    if (name.empty()) return refuse("names no kernel");
    selector.kernel = std::string(name);
  }
  // kind_named accepts synchronisation so that it gets this reason here, not the message for an
  // unknown kind.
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
      // Shares the return after the switch, which also covers a value that is none of the
      // enumerators.
      break;
  }
  return "synchronisation";
}

tarn::Result<ReplayChange> parse_replay_change(std::string_view text) {
  const Refusal refuse(text);
  // MedianTile{} only fills the field for now; each successful return below first writes the form
  // that was parsed.
  ReplayChange change{.text = std::string(text), .what = MedianTile{}};
  // Tested before the colon search, so "balance:0.5" balances a kernel named "0.5". To scale a
  // kernel named "balance", write "kernel=balance:0.5".
  if (text.starts_with(kBalance)) {
    auto selector = selector_of(text.substr(kBalance.size()), refuse);
    if (!selector) return std::unexpected(selector.error());
    change.what = BalanceSteps{.steps = std::move(*selector)};
    return change;
  }
  // The last colon, so that kernel names may contain colons: "a:b:0.8" scales kernel "a:b" by 0.8.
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
  // Without an '@', `at` is npos and substr takes all of the rest as the factor.
  const std::string_view factor = rest.substr(0, at);
  const auto fraction = tarn::text::parse_factor(factor);
  if (!fraction) {
    return refuse("factor " + quoted(factor) + " is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2");
  }
  scale.factor = *fraction;
  // Compares by multiplying in 64 bits, which needs no division and so no rounding: 5/4 is within
  // the limit if 5 is at most four times it.
  if (std::uint64_t{scale.factor.numerator} > std::uint64_t{kMostReplayFactor} * scale.factor.denominator) {
    return refuse("factor " + std::string(factor) + " is not from 0 to " + std::to_string(kMostReplayFactor));
  }
  if (at != std::string_view::npos) {
    auto tiles = tarn::text::parse_tile_list(rest.substr(at + 1));
    if (!tiles) return refuse(tiles.error().message());
    scale.tiles = std::move(*tiles);
  }
  change.what = std::move(scale);
  return change;
}

}  // namespace tarn_report
