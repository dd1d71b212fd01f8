// index_replay: three walks of every tile's steps in parallel. The first
// counts, so that the others write every stretch and entry in its place
// with no copy. After the second (the stretches), in the card's order of
// synchronisations: each one's latency, the tiles' starts in the frame,
// the medians, the replay without a change and its residuals; the third
// writes the entries once what those needed is given back.
#include "replay_index.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>

#include "replay_baseline.hpp"
#include "replay_entries.hpp"
#include "replay_tile_walk.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/ordered_run.hpp"
#include "tarn/report/replay.hpp"

namespace tarn_report {
namespace replay_detail {

// The binary search relies on wide_ being in ascending order of i. A caller asks only for values
// that were set aside, so a missing one means the index is inconsistent, and it stops there
// instead of returning a wrong figure.
std::uint64_t CycleColumn::wide(std::size_t i) const {
  const auto found =
      std::lower_bound(wide_.begin(), wide_.end(), i,
                       [](const std::pair<std::size_t, std::uint64_t>& e, std::size_t at) { return e.first < at; });
  if (found == wide_.end() || found->first != i) tarn::internal_error("replay index: a wide stretch value is missing");
  return found->second;
}

// Counts capacity, not size, so room reserved but unused is included. A vector added to IndexData
// has to be added here by hand.
std::size_t IndexData::memory_bytes() const noexcept {
  const auto bytes = [](const auto& vector) { return vector.capacity() * sizeof(vector[0]); };
  return bytes(forms) + bytes(groups) + bytes(group_cycles) + bytes(tiles) + bytes(syncs) + bytes(pattern_begin) +
         bytes(pattern_syncs) + bytes(pattern_tile_begin) + bytes(pattern_tiles) + bytes(sync_cell_begin) +
         bytes(sync_cells) + bytes(cell_pattern) + arrival.memory_bytes() + work.memory_bytes() + bytes(entry_begin) +
         bytes(word_begin) + bytes(entry_words) + bytes(entry_cycles) + bytes(medians) + bytes(cell_arrivals) +
         bytes(pattern_tails);
}

}  // namespace replay_detail

namespace {

using namespace replay_detail;
using tarn_package::ProfileStepKind;

constexpr std::size_t kTilesPerItem = 32;

// Forms, groups and synchronisations numbered as the attribution numbers
// them.
void index_forms(const tarn_runtime::CardProfile& card, IndexData& index) {
  index.forms.resize(card.form_count());
  // One entry for each operation and kernel, packed as the high and low 32 bits of the key, with a
  // slot for each of the four kinds. kNone marks a kind not met yet, and groups get their numbers
  // in the order the forms first name them.
  std::unordered_map<std::uint64_t, std::array<std::uint32_t, 4>> groups;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> syncs;
  for (std::size_t f = 0; f < card.form_count(); ++f) {
    const auto& key = card.form_key(f);
    auto [found, fresh] = groups.try_emplace((std::uint64_t{key.operation} << 32) | key.kernel);
    if (fresh) found->second.fill(kNone);
    std::uint32_t& group = found->second[static_cast<std::size_t>(key.kind) & 3];
    if (group == kNone) {
      group = static_cast<std::uint32_t>(index.groups.size());
      index.groups.push_back({key.kind, key.operation, key.kernel});
    }
    index.forms[f].group = group;
    if (key.kind == ProfileStepKind::Synchronization) syncs.try_emplace({key.phase, key.epoch}, 0);
  }
  // The map is ordered, so numbers rise with phase, then epoch, whatever the order of the forms:
  // (1,0), (0,2) and (0,1) become 2, 1 and 0. The numbers are final only once all forms have been
  // seen, which is why the forms get theirs in a second pass.
  for (auto& [phase_epoch, number] : syncs) {
    number = static_cast<std::uint32_t>(index.syncs.size());
    index.syncs.push_back({.phase = phase_epoch.first, .epoch = phase_epoch.second});
  }
  for (std::size_t f = 0; f < card.form_count(); ++f) {
    const auto& key = card.form_key(f);
    if (key.kind == ProfileStepKind::Synchronization) index.forms[f].sync = syncs.at({key.phase, key.epoch});
  }
}

// Tile t's synchronisations in step order, and whether they pair.
bool tile_syncs(const IndexData& index, std::size_t t, std::vector<std::uint32_t>& out) {
  const auto forms = index.card->step_forms();
  const std::size_t first = index.card->first_step(t);
  out.clear();
  bool paired = true;
  for (std::size_t n = first; n < first + index.card->tile_step_count(t); ++n) {
    const std::uint32_t sync = index.forms[forms[n]].sync;
    if (sync == kNone) continue;
    // Pairing needs strictly ascending numbers, so 2, 5, 7 pairs while 2, 5, 5 and 5, 2 do not.
    // This keeps a tile at most once in each synchronisation, and lets the steps that go through
    // synchronisations by number meet a tile's stretches in order.
    if (!out.empty() && sync <= out.back()) paired = false;
    out.push_back(sync);
  }
  return paired;
}

// A thread's sums of a stretch's steps by group, and where each group's
// entries stand in the item being walked.
struct GroupScratch {
  std::vector<std::uint64_t> sums;
  std::vector<std::uint8_t> touched_flag;
  std::vector<std::uint32_t> touched;
  std::vector<std::size_t> item_of;  // item + 1 whose entries `last`, `word` and `entry` describe
  std::vector<std::size_t> last;     // stretch number of the group's last entry in the item
  std::vector<std::size_t> word;     // next word and entry to write (the second walk)
  std::vector<std::size_t> entry;

  void reset(std::size_t groups) {
    // A scratch of the right size is kept as it is between items. Closing a stretch has already
    // zeroed the sums and flags it used, and item_of shows whether a group's positions belong to
    // the current item; storing item + 1 leaves 0 to mean none yet.
    if (sums.size() == groups) return;
    sums.assign(groups, 0);
    touched_flag.assign(groups, 0);
    touched.clear();
    item_of.assign(groups, 0);
    last.assign(groups, 0);
    word.assign(groups, 0);
    entry.assign(groups, 0);
  }
  void add(std::uint32_t group, std::uint64_t cycles) {
    // The flag, not a nonzero sum, marks a group as present, so a step of 0 cycles still gets its
    // entry. The list lets close visit just the groups used in the stretch.
    if (!touched_flag[group]) {
      touched_flag[group] = 1;
      touched.push_back(group);
    }
    sums[group] = tarn::saturating_add(sums[group], cycles);
  }
};

// What the first walk counts of an item's tiles.
struct CountSlot {
  std::vector<std::uint64_t> entries;  // by group
  std::vector<std::uint64_t> words;
  std::vector<std::uint64_t> group_cycles;
  std::vector<std::vector<std::uint32_t>> syncs;  // by tile of the item
  std::vector<std::uint8_t> paired;
  std::vector<std::uint64_t> spans;
};

// What the second walk sets aside of an item's tiles.
struct FillSlot {
  std::vector<std::pair<std::size_t, std::uint64_t>> wide_arrival;
  std::vector<std::pair<std::size_t, std::uint64_t>> wide_work;
  std::vector<std::size_t> unplaced_syncs;  // stretches whose synchronisation step was not placed
};

// Holds the scratch from one item to the next, which saves allocating it for each item.
struct Worker {
  GroupScratch groups;
};

// What a walk of an item's tiles does: the first counts, the second writes
// every stretch (and, for a while, its synchronisation step's wait and
// group), the third every entry, once the second's figures are done with
// (so that the index never holds both).
struct WalkTargets {
  // The pointers choose the walk: `count` set means count, `fill` set means write stretches, and
  // neither means write entries, which needs word_at, entry_at and `items`.
  CountSlot* count{nullptr};
  FillSlot* fill{nullptr};
  std::vector<std::uint32_t>* waits{nullptr};
  std::vector<std::uint32_t>* sync_groups{nullptr};
  const std::vector<std::size_t>* word_at{nullptr};  // by group and item: where the item's entries go
  const std::vector<std::size_t>* entry_at{nullptr};
  std::size_t items{};
};

// A walk of an item's tiles in order: each one's stretches follow the
// tile's before, numbered from the item's first (first walk) or as the
// card numbers them (the others).
class StretchWalk {
 public:
  StretchWalk(IndexData& index, std::size_t item, std::size_t first_stretch, GroupScratch& scratch,
              const WalkTargets& targets)
      : index_(index), item_(item), scratch_(scratch), targets_(targets), first_stretch_(first_stretch) {}

  void step(std::size_t, std::size_t, std::uint32_t group, std::uint64_t cycles, bool placed) {
    // A group's total takes in each step, placed or not, while a stretch's work and entries take
    // only placed ones. The second walk skips the sums by group, so close finds no touched group
    // then and emits nothing.
    if (targets_.count != nullptr) add_raw(group, cycles);
    if (!placed) return;
    if (targets_.fill == nullptr) scratch_.add(group, cycles);
    work_ = tarn::saturating_add(work_, cycles);
  }
  void sync(std::size_t j, std::size_t, std::uint32_t group, std::uint64_t arrival, std::uint32_t wait, bool placed) {
    if (targets_.count != nullptr) add_raw(group, wait);
    const std::size_t stretch = first_stretch_ + j;
    // Only this writes waits and groups, so a tile's last stretch, which no synchronisation ends,
    // keeps the values the vectors were created with. Unplaced stretches are noted in walking
    // order and so ascend within the item.
    if (targets_.fill != nullptr) {
      (*targets_.waits)[stretch] = wait;
      (*targets_.sync_groups)[stretch] = group;
      if (!placed) targets_.fill->unplaced_syncs.push_back(stretch);
    }
    close(stretch, arrival);
  }
  void end(std::size_t j, std::uint64_t cycles, std::uint64_t span) {
    close(first_stretch_ + j, cycles);
    span_ = span;
    // The tile's last stretch has position j, so the next tile begins j + 1 further on: after
    // stretches 0, 1 and 2, it moves by 3. This must agree with the stretch numbers lay_out gives,
    // as the walk reads only the item's first one.
    first_stretch_ += j + 1;
  }
  [[nodiscard]] std::uint64_t span() const noexcept { return span_; }

 private:
  void add_raw(std::uint32_t group, std::uint64_t cycles) {
    auto& total = targets_.count->group_cycles[group];
    total = tarn::saturating_add(total, cycles);
  }

  void close(std::size_t stretch, std::uint64_t arrival) {
    if (targets_.fill != nullptr) {
      index_.arrival.set(stretch, arrival, targets_.fill->wide_arrival);
      index_.work.set(stretch, work_, targets_.fill->wide_work);
    }
    // Work and sums go back to zero here, so the next stretch, perhaps of another tile, starts
    // from nothing.
    work_ = 0;
    for (const std::uint32_t group : scratch_.touched) {
      emit(group, stretch, scratch_.sums[group]);
      scratch_.sums[group] = 0;
      scratch_.touched_flag[group] = 0;
    }
    scratch_.touched.clear();
  }

  void emit(std::uint32_t group, std::size_t stretch, std::uint64_t cycles) {
    GroupScratch& s = scratch_;
    const bool fresh = s.item_of[group] != item_ + 1;
    // On a group's first entry in this item, its write positions are taken from the tables; later
    // entries carry on from there. Each item has its own range for each group, so threads don't
    // write over each other.
    if (fresh) {
      s.item_of[group] = item_ + 1;
      if (targets_.word_at != nullptr) {
        s.word[group] = (*targets_.word_at)[group * targets_.items + item_];
        s.entry[group] = (*targets_.entry_at)[group * targets_.items + item_];
      }
    }
    std::size_t pieces = 0;
    // An entry holds at most 4294967295 cycles, so 5000000000 becomes two pieces, 4294967295 and
    // 705032705. The second is coded as distance 0, which EntryReader joins to the first. The loop
    // runs at least once, so a sum of 0 is written as well.
    do {
      const std::uint64_t piece = std::min(cycles, kEntryPiece);
      cycles -= piece;
      const std::size_t distance = stretch - s.last[group];
      // Items are walked independently, so a group's first entry can't know the last stretch of
      // the item before and has to give its number in full. The same test also makes a stale
      // `last` harmless there. Otherwise distance 65534 still fits one word, while 65535 would
      // read as the escape word and takes five.
      const bool escape = (fresh && pieces == 0) || distance >= kEntryEscape;
      // Counting and writing share this loop so that both split and escape alike. A change to one
      // side alone would make the ranges reserved in the first walk the wrong size for the third.
      if (targets_.count != nullptr) {
        ++targets_.count->entries[group];
        targets_.count->words[group] += escape ? kEntryEscapeWords : 1;
      } else {
        std::uint16_t* words = index_.entry_words.data() + s.word[group];
        if (escape) {
          words[0] = kEntryEscape;
          // Lowest 16 bits first, as the reader puts them together: stretch 70000 is written as
          // 4464, 1, 0, 0.
          for (unsigned part = 0; part < 4; ++part)
            words[1 + part] = static_cast<std::uint16_t>(std::uint64_t{stretch} >> (16 * part));
          s.word[group] += kEntryEscapeWords;
        } else {
          words[0] = static_cast<std::uint16_t>(distance);
          s.word[group] += 1;
        }
        index_.entry_cycles[s.entry[group]++] = static_cast<std::uint32_t>(piece);
      }
      s.last[group] = stretch;
      ++pieces;
    } while (cycles > 0);
  }

  IndexData& index_;
  std::size_t item_;
  GroupScratch& scratch_;
  // Held by reference, so the targets must outlive the walk.
  const WalkTargets& targets_;
  std::size_t first_stretch_;
  std::uint64_t work_{};
  std::uint64_t span_{};
};

// Tiles and their patterns, cells and stretch numbers, from each tile's
// synchronisations.
void lay_out(IndexData& index, std::vector<std::vector<std::uint32_t>>& tile_syncs_of) {
  // Tiles with the same sequence of synchronisations share a pattern, numbered as first met. For
  // tiles 0 and 1 with {1, 3} and tile 2 with {3}, there are patterns 0 and 1, pattern_syncs is 1,
  // 3, 3, and synchronisation 3 has cells 1 and 2.
  std::map<std::vector<std::uint32_t>, std::uint32_t> patterns;
  std::vector<std::vector<std::uint32_t>> tiles_of;
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    TileInfo& tile = index.tiles[t];
    std::vector<std::uint32_t>& syncs = tile_syncs_of[t];
    // Tiles that don't pair, or have no synchronisation, get no pattern and stand alone in the
    // replay.
    if (tile.paired && !syncs.empty()) {
      auto [found, fresh] = patterns.try_emplace(std::move(syncs), static_cast<std::uint32_t>(tiles_of.size()));
      if (fresh) {
        tiles_of.emplace_back();
        // Copied from the map's key, because `syncs` has been moved from when the pattern is new.
        index.pattern_syncs.insert(index.pattern_syncs.end(), found->first.begin(), found->first.end());
        index.pattern_begin.push_back(index.pattern_syncs.size());
      }
      tile.pattern = found->second;
      tiles_of[tile.pattern].push_back(static_cast<std::uint32_t>(t));
    }
    // Frees the list in either case: try_emplace leaves it untouched when the pattern already
    // exists.
    std::vector<std::uint32_t>().swap(syncs);
  }
  for (const auto& tiles : tiles_of) {
    index.pattern_tiles.insert(index.pattern_tiles.end(), tiles.begin(), tiles.end());
    index.pattern_tile_begin.push_back(index.pattern_tiles.size());
  }
  // Going through the patterns in order leaves each synchronisation's cells ascending, and one
  // without tiles gets an empty range.
  std::vector<std::vector<std::size_t>> cells_of(index.sync_count());
  index.cell_pattern.resize(index.pattern_syncs.size());
  for (std::uint32_t p = 0; p + 1 < index.pattern_begin.size(); ++p) {
    for (std::size_t cell = index.pattern_begin[p]; cell < index.pattern_begin[p + 1]; ++cell) {
      cells_of[index.pattern_syncs[cell]].push_back(cell);
      index.cell_pattern[cell] = p;
    }
  }
  for (const auto& cells : cells_of) {
    index.sync_cells.insert(index.sync_cells.end(), cells.begin(), cells.end());
    index.sync_cell_begin.push_back(index.sync_cells.size());
  }
  std::size_t stretches = 0;
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    index.tiles[t].stretch_begin = stretches;
    stretches += index.stretch_count(t);
  }
  index.arrival.resize(stretches);
  index.work.resize(stretches);
}

}  // namespace

std::size_t ReplayIndex::tile_count() const noexcept { return data_->tiles.size(); }
std::size_t ReplayIndex::step_count() const noexcept { return data_->steps; }
std::size_t ReplayIndex::sync_count() const noexcept { return data_->syncs.size(); }
std::size_t ReplayIndex::stretch_count() const noexcept { return data_->arrival.size(); }
std::size_t ReplayIndex::memory_bytes() const noexcept { return sizeof(IndexData) + data_->memory_bytes(); }

tarn::Result<ReplayIndex> index_replay(const tarn_runtime::CardProfile& card,
                                       const tarn_runtime::CardProfileLayout& layout,
                                       const tarn_runtime::CardSamples& samples, const ReplayOptions& options) {
  const auto base = time_base(samples.clock_hz());
  if (!base) return std::unexpected(base.error());
  if (samples.size() != card.step_count()) tarn::internal_error("card samples do not match the card's steps");
  if (layout.tiles.size() != card.tile_count()) tarn::internal_error("card layout does not match the card's tiles");

  auto data = std::make_shared<IndexData>();
  IndexData& index = *data;
  // The index keeps pointers to the card and the samples, not copies, so both must outlive any use
  // made of them through it.
  index.card = &card;
  index.samples = &samples;
  index.time_base = *base;
  index.steps = card.step_count();
  index_forms(card, index);
  const std::size_t groups = index.groups.size();
  const std::size_t tiles = card.tile_count();
  index.tiles.resize(tiles);
  // Rounded up: 70 tiles make three items, the last with 6. All three walks must cut the tiles
  // alike, since the entry positions are kept by item.
  const std::size_t items = (tiles + kTilesPerItem - 1) / kTilesPerItem;
  const tarn::OrderedRunOptions run{.threads = tarn::worker_count(options.threads, items), .window = 8};
  const auto item_tiles = [&](std::size_t item) {
    return std::pair(item * kTilesPerItem, std::min(tiles, (item + 1) * kTilesPerItem));
  };

  // First walk: what each item's tiles hold.
  std::vector<std::vector<std::uint32_t>> syncs_of(tiles);
  // By group, then item. These hold counts after the first walk and are turned into start
  // positions before the third.
  std::vector<std::size_t> entry_at(groups * items);
  std::vector<std::size_t> word_at(groups * items);
  index.group_cycles.assign(groups, 0);
  auto counted = tarn::run_ordered<CountSlot, Worker>(
      run, [&](std::size_t item, CountSlot&) { return item < items; },
      [&](std::size_t item, CountSlot& slot, Worker& worker) -> tarn::Result<void> {
        worker.groups.reset(groups);
        slot.entries.assign(groups, 0);
        slot.words.assign(groups, 0);
        slot.group_cycles.assign(groups, 0);
        const auto [first, last] = item_tiles(item);
        slot.syncs.resize(last - first);
        slot.paired.resize(last - first);
        slot.spans.resize(last - first);
        const WalkTargets targets{.count = &slot};
        // Numbering from 0 is enough for counting, though the card's stretch numbers aren't known
        // yet: only distances within the item decide a code's length, and an escaped number takes
        // five words whatever its value.
        StretchWalk walk(index, item, 0, worker.groups, targets);
        for (std::size_t t = first; t < last; ++t) {
          const bool paired = tile_syncs(index, t, slot.syncs[t - first]);
          slot.paired[t - first] = paired ? 1 : 0;
          // The same condition by which lay_out gives a tile a pattern. The later walks pass
          // `pattern != kNone`, so they cut each tile into the same stretches that were counted
          // here.
          walk_tile(index, t, paired && !slot.syncs[t - first].empty(), walk);
          slot.spans[t - first] = walk.span();
        }
        return {};
      },
      [&](std::size_t item, CountSlot& slot) -> tarn::Result<void> {
        const auto [first, last] = item_tiles(item);
        for (std::size_t t = first; t < last; ++t) {
          syncs_of[t] = std::move(slot.syncs[t - first]);
          index.tiles[t].paired = slot.paired[t - first] != 0;
          index.tiles[t].measured_span = slot.spans[t - first];
        }
        for (std::size_t g = 0; g < groups; ++g) {
          entry_at[g * items + item] = slot.entries[g];
          word_at[g * items + item] = slot.words[g];
          index.group_cycles[g] = tarn::saturating_add(index.group_cycles[g], slot.group_cycles[g]);
        }
        return {};
      });
  if (!counted) return std::unexpected(counted.error());
  lay_out(index, syncs_of);
  std::vector<std::vector<std::uint32_t>>().swap(syncs_of);

  // Second walk: every stretch, and what the synchronisations need of it.
  const std::size_t stretches = index.arrival.size();
  // Sized in advance so that threads can write without a lock, each to the stretches of its own
  // item.
  std::vector<std::uint32_t> waits(stretches, 0);
  std::vector<std::uint32_t> sync_groups(stretches, kNone);
  std::vector<std::size_t> unplaced;
  std::vector<std::pair<std::size_t, std::uint64_t>> wide_arrival;
  std::vector<std::pair<std::size_t, std::uint64_t>> wide_work;
  const WalkTargets fill_targets{.waits = &waits, .sync_groups = &sync_groups};
  auto filled = tarn::run_ordered<FillSlot, Worker>(
      run, [&](std::size_t item, FillSlot&) { return item < items; },
      [&](std::size_t item, FillSlot& slot, Worker& worker) -> tarn::Result<void> {
        worker.groups.reset(groups);
        slot.wide_arrival.clear();
        slot.wide_work.clear();
        slot.unplaced_syncs.clear();
        const auto [first, last] = item_tiles(item);
        // A copy for each item, since `fill` has to point to that item's own slot while the shared
        // vectors stay the same.
        WalkTargets targets = fill_targets;
        targets.fill = &slot;
        StretchWalk walk(index, item, index.tiles[first].stretch_begin, worker.groups, targets);
        for (std::size_t t = first; t < last; ++t) walk_tile(index, t, index.tiles[t].pattern != kNone, walk);
        return {};
      },
      [&](std::size_t, FillSlot& slot) -> tarn::Result<void> {
        // These lists have to be joined in item order: the binary search over `unplaced` in the
        // measured departures needs ascending stretch numbers. The slot's lists are copied, not
        // moved, so the next item to use the slot clears them first.
        wide_arrival.insert(wide_arrival.end(), slot.wide_arrival.begin(), slot.wide_arrival.end());
        wide_work.insert(wide_work.end(), slot.wide_work.begin(), slot.wide_work.end());
        unplaced.insert(unplaced.end(), slot.unplaced_syncs.begin(), slot.unplaced_syncs.end());
        return {};
      });
  if (!filled) return std::unexpected(filled.error());
  // Must come before settle_syncs, which reads both columns and needs the wide values in place.
  index.arrival.add_aside(wide_arrival);
  index.work.add_aside(wide_work);

  settle_syncs(index, waits, sync_groups, unplaced);
  // Waits and groups were needed only to settle the synchronisations; they are freed before the
  // entries are allocated, which keeps the peak memory down.
  std::vector<std::uint32_t>().swap(sync_groups);
  std::vector<std::uint32_t>().swap(waits);

  // Third walk: each group's entries, item after item.
  std::size_t entries = 0;
  std::size_t words = 0;
  // Turns counts into start positions, with a group's items next to each other so that its entries
  // form one run in stretch order. For two groups and two items, counts 3, 1 and 2, 4 become 0, 3
  // and 4, 6; entry_begin gains 4 and then 10.
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t item = 0; item < items; ++item) {
      const std::size_t entry_count = entry_at[g * items + item];
      const std::size_t word_count = word_at[g * items + item];
      entry_at[g * items + item] = entries;
      word_at[g * items + item] = words;
      entries += entry_count;
      words += word_count;
    }
    index.entry_begin.push_back(entries);
    index.word_begin.push_back(words);
  }
  // Allocated once at the exact size before the threads start; emit writes through raw positions
  // and never grows the vectors.
  index.entry_cycles.resize(entries);
  index.entry_words.resize(words);
  const WalkTargets entry_targets{.word_at = &word_at, .entry_at = &entry_at, .items = items};
  auto written = tarn::run_ordered<FillSlot, Worker>(
      run, [&](std::size_t item, FillSlot&) { return item < items; },
      [&](std::size_t item, FillSlot&, Worker& worker) -> tarn::Result<void> {
        worker.groups.reset(groups);
        const auto [first, last] = item_tiles(item);
        // Begins at the card's own stretch number this time, because the escaped codes store it.
        // The scratch's positions are taken afresh from the tables for each item.
        StretchWalk walk(index, item, index.tiles[first].stretch_begin, worker.groups, entry_targets);
        for (std::size_t t = first; t < last; ++t) walk_tile(index, t, index.tiles[t].pattern != kNone, walk);
        return {};
      },
      [&](std::size_t, FillSlot&) -> tarn::Result<void> { return {}; });
  if (!written) return std::unexpected(written.error());

  ReplayIndex out;
  out.data_ = std::move(data);
  return out;
}

}  // namespace tarn_report
