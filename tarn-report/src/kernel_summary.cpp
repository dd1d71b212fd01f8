/*
 * Turns a card's profile steps and their timed samples into one row of statistics per kind,
 * operation and kernel, costliest first. summarize_profile walks the steps twice: the first pass
 * creates the groups and counts their samples, the second adds the cycles tile by tile. Summariser
 * keeps the running totals and depends on its call order: add_group and reserve, then add for one
 * tile's samples, then end_tile before the next tile, and last finish, which moves the result out
 * and so can run only once.
 */
#include "tarn/report/kernel_summary.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "sample_statistics.hpp"
#include "tarn/base/checked.hpp"

namespace tarn_report {
namespace {

using tarn_package::ProfileStepKind;

// A row being built, with the working state that the finished row does not carry.
struct Group {
  KernelSummary summary;
  std::vector<std::uint32_t> cycles;  // every sample, for the median
  std::uint64_t tile_cycles = 0;      // on the tile being read
  bool on_tile = false;
};

// Groups samples tile by tile; the caller finds each sample's group.
class Summariser {
 public:
  Summariser(const TimeBase& base, std::size_t tiles) : summary_{.time_base = base, .tiles = tiles} {}

  // Returns the new group's index, which stays valid because groups are only ever appended.
  [[nodiscard]] std::size_t add_group(ProfileStepKind kind, std::string_view operation, std::string_view kernel) {
    Group group;
    group.summary.kind = kind;
    group.summary.operation = operation;
    group.summary.kernel = kernel;
    // Both minima start at the largest value so that the first sample and the first closed tile
    // replace them.
    group.summary.min_cycles = std::numeric_limits<std::uint32_t>::max();
    group.summary.tile_min_cycles = std::numeric_limits<std::uint64_t>::max();
    groups_.push_back(std::move(group));
    return groups_.size() - 1;
  }

  // Makes room for `count` samples of a group at once, so that a large
  // card's cycles are not held twice while a group grows.
  void reserve(std::size_t group_index, std::size_t count) { groups_[group_index].cycles.reserve(count); }

  // Feeds one sample into its row, the running tile and the card-wide total. The sums saturate, so
  // an extreme total stays at the maximum instead of wrapping to a small number.
  void add(std::size_t group_index, std::uint32_t cycles) {
    Group& group = groups_[group_index];
    KernelSummary& row = group.summary;
    ++row.count;
    row.total_cycles = tarn::saturating_add(row.total_cycles, std::uint64_t{cycles});
    row.min_cycles = std::min(row.min_cycles, cycles);
    row.max_cycles = std::max(row.max_cycles, cycles);
    group.cycles.push_back(cycles);
    group.tile_cycles = tarn::saturating_add(group.tile_cycles, std::uint64_t{cycles});
    // The flag enters a group in touched_ once per tile, so end_tile counts the tile once however
    // many samples it had.
    if (!group.on_tile) {
      group.on_tile = true;
      touched_.push_back(group_index);
    }
    summary_.total_cycles = tarn::saturating_add(summary_.total_cycles, std::uint64_t{cycles});
    ++summary_.samples;
  }

  // Folds the tile's sums into the rows seen on it. Groups without a sample here are skipped, so
  // an idle tile does not pull a minimum to zero: tile sums of 300 and 500 give 2 tiles, minimum
  // 300 and maximum 500.
  void end_tile() {
    for (const std::size_t touched_group : touched_) {
      Group& group = groups_[touched_group];
      KernelSummary& row = group.summary;
      ++row.tiles;
      row.tile_min_cycles = std::min(row.tile_min_cycles, group.tile_cycles);
      row.tile_max_cycles = std::max(row.tile_max_cycles, group.tile_cycles);
      group.tile_cycles = 0;
      group.on_tile = false;
    }
    touched_.clear();
  }

  [[nodiscard]] ProfileSummary finish() {
    summary_.kernels.reserve(groups_.size());
    for (Group& group : groups_) {
      KernelSummary& row = group.summary;
      const auto total = static_cast<double>(row.total_cycles);
      row.mean_cycles = total / static_cast<double>(row.count);
      row.median_cycles = detail::median(group.cycles);
      row.share = summary_.total_cycles == 0 ? 0.0 : total / static_cast<double>(summary_.total_cycles);
      // The mean is over the tiles that ran the group, not the whole card.
      row.tile_mean_cycles = total / static_cast<double>(row.tiles);
      summary_.kernels.push_back(std::move(row));
    }
    std::sort(
        summary_.kernels.begin(), summary_.kernels.end(), [](const KernelSummary& left, const KernelSummary& right) {
          // Equal totals fall back to kind and names, which keeps the order repeatable.
          if (left.total_cycles != right.total_cycles) return left.total_cycles > right.total_cycles;
          return std::tie(left.kind, left.operation, left.kernel) < std::tie(right.kind, right.operation, right.kernel);
        });
    return std::move(summary_);
  }

 private:
  ProfileSummary summary_;
  std::vector<Group> groups_;
  std::vector<std::size_t> touched_;
};

}  // namespace

tarn::Result<ProfileSummary> summarize_profile(const tarn_runtime::CardProfile& card,
                                               const tarn_runtime::CardSamples& samples) {
  const auto base = time_base(samples.clock_hz());
  if (!base) return std::unexpected(base.error());
  // The passes below index the sample arrays by step number, so the sizes have to agree first.
  if (samples.size() != card.step_count()) tarn::internal_error("card samples do not match the card's steps");
  Summariser summariser(*base, card.tile_count());
  // The card's texts are interned, so a group is the pair of text numbers
  // of its operation and kernel, with one slot per kind.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::uint64_t, std::array<std::size_t, 4>> index;
  const auto kinds = card.kinds();
  const auto operations = card.operations();
  const auto kernels = card.kernels();
  const auto starts = samples.start_cycles();
  const auto ends = samples.end_cycles();
  const auto group_of = [&](std::size_t n) {
    // The operation fills the high half and the kernel the low half: numbers 3 and 5 give
    // 0x300000005.
    const std::uint64_t key = (std::uint64_t{operations[n]} << 32) | kernels[n];
    auto [found, fresh] = index.try_emplace(key);
    // Zero is a valid group index, so empty slots need a marker of their own.
    if (fresh) found->second.fill(kNone);
    // The mask keeps the slot inside the array of four whatever value the kind holds.
    std::size_t& group = found->second[static_cast<std::size_t>(kinds[n]) & 3];
    if (group == kNone) group = summariser.add_group(kinds[n], card.text(operations[n]), card.text(kernels[n]));
    return group;
  };
  // A first pass counts each group's samples.
  std::vector<std::size_t> counts;
  for (std::size_t n = 0; n < card.step_count(); ++n) {
    const std::size_t group = group_of(n);
    if (group >= counts.size()) counts.resize(group + 1, 0);
    ++counts[group];
  }
  for (std::size_t group = 0; group < counts.size(); ++group) summariser.reserve(group, counts[group]);
  for (std::size_t t = 0; t < card.tile_count(); ++t) {
    const std::size_t end = card.first_step(t) + card.tile_step_count(t);
    for (std::size_t n = card.first_step(t); n < end; ++n)
      summariser.add(group_of(n), sample_cycles(starts[n], ends[n]));
    summariser.end_tile();
  }
  return summariser.finish();
}

}  // namespace tarn_report
