#include "tarn/runtime/memory_profile.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/base/checked.hpp"
#include "tarn/base/ordered_run.hpp"
#include "tarn/base/text.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/package/tile_memory.hpp"

namespace tarn_runtime {
namespace {

using tarn_compiler::Allocation;
using tarn_compiler::KernelCommand;
using tarn_compiler::Phase;
using tarn_compiler::TensorId;
using tarn_package::memory_profile::MemoryProfile;
using tarn_package::memory_profile::MemoryRegion;
using tarn_package::memory_profile::TileMemory;

const std::string& command_label(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  return label != command.metadata.end() ? label->second : command.specialization.operation;
}

// What a writer's name is made of: "GEMM accumulator block (" `first`, ", "
// `column` ")" for a gemm_ kernel that carries both block coordinates, else
// "output of " and `first`, the command's label. Found while the commands
// are walked in schedule order, when their metadata is near at hand, and
// formatted only for the regions named after the writer.
struct WriterName {
  const std::string* first{};
  const std::string* column{};
};

WriterName writer_name(const KernelCommand& command) {
  const auto& metadata = command.metadata;
  if (command.specialization.operation.starts_with("gemm_")) {
    const auto row = metadata.find("output_block_row");
    const auto column = metadata.find("output_block_column");
    if (row != metadata.end() && column != metadata.end()) return {&row->second, &column->second};
  }
  return {&command_label(command), nullptr};
}

std::string format(WriterName name) {
  if (name.column != nullptr)
    return tarn::text::concat({"GEMM accumulator block (", *name.first, ", ", *name.column, ")"});
  return tarn::text::concat({"output of ", *name.first});
}

std::string join_names(std::span<const std::string_view> names) {
  std::size_t size = names.empty() ? 0 : 2 * (names.size() - 1);
  for (const auto name : names) size += name.size();
  std::string out;
  out.reserve(size);
  // The separator goes between names, empty ones included.
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (n > 0) out += ", ";
    out += names[n];
  }
  return out;
}

// A number's decimal text on the stack, so that a name made of several
// pieces is allocated once at its final size.
class Decimal {
 public:
  explicit Decimal(std::size_t value) noexcept : end_(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr) {}
  [[nodiscard]] std::string_view text() const noexcept { return {digits_, end_}; }

 private:
  char digits_[24];
  const char* end_;
};

// The data staged in an exchange is read by the compute phase that
// follows, `next`; null when that phase is not one.
const Phase::Compute* reading_phase(const tarn_compiler::Schedule& schedule, std::size_t next) {
  return next < schedule.phases.size() ? std::get_if<Phase::Compute>(&schedule.phases[next]) : nullptr;
}

// The naming rules in order. `find_writer(tile, tensor)` gives the name of
// the first command that writes the tensor on the tile, or nothing;
// `find_reader(phase, compute, tile, tensor)` the label of the first
// command of that compute phase on the tile that reads the tensor, or null.
template <class FindWriter, class FindReader>
std::string profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                         std::span<const std::string_view> binding_names, FindWriter&& find_writer,
                         FindReader&& find_reader) {
  if (!binding_names.empty()) return join_names(binding_names);
  if (std::optional<std::string> writer = find_writer(allocation.tile, allocation.tensor)) return std::move(*writer);
  const auto* staging = std::get_if<tarn_compiler::AllocationKind::ExchangeStaging>(&allocation.kind);
  const Decimal tensor(allocation.tensor.value);
  if (staging == nullptr) return tarn::text::concat({"tensor ", tensor.text(), " home"});

  const std::size_t next =
      tarn::value_or_internal(tarn::checked_add(staging->phase, std::size_t{1}), "staging phase number overflow");
  if (const auto* compute = reading_phase(graph.schedule, next)) {
    if (const std::string* reader = find_reader(next, *compute, allocation.tile, allocation.tensor)) {
      return tarn::text::concat({"input to ", *reader});
    }
  }
  return tarn::text::concat({"tensor ", tensor.text(), " staging for phase ", Decimal(staging->phase).text()});
}

const std::string* scan_for_reader(const Phase::Compute& compute, std::uint16_t tile, TensorId tensor) {
  for (const auto& command : compute.commands) {
    if (command.tile == tile && std::ranges::find(command.inputs, tensor) != command.inputs.end()) {
      return &command_label(command);
    }
  }
  return nullptr;
}

// Items in one flat array, group by group: group g is
// items[offsets[g], offsets[g + 1]).
template <class T>
struct Groups {
  std::vector<std::size_t> offsets;
  std::vector<T> items;
  [[nodiscard]] std::span<T> group(std::size_t g) {
    return std::span<T>(items).subspan(offsets[g], offsets[g + 1] - offsets[g]);
  }
  [[nodiscard]] std::span<const T> group(std::size_t g) const {
    return std::span<const T>(items).subspan(offsets[g], offsets[g + 1] - offsets[g]);
  }
};

// Items placed group by group with a stable counting sort: every item is
// counted first, then placed, in the same order both times, so that within
// a group the items keep that order and nothing but the flat result is
// allocated. Groups at or beyond the group count are dropped.
template <class T>
class GroupBuilder {
 public:
  explicit GroupBuilder(std::size_t group_count) { groups_.offsets.assign(group_count + 1, 0); }

  void count(std::size_t group, std::size_t items = 1) {
    if (group < group_count()) groups_.offsets[group + 1] += items;
  }

  // After every count, before the first place.
  void start_placing() {
    for (std::size_t group = 0; group < group_count(); ++group) groups_.offsets[group + 1] += groups_.offsets[group];
    groups_.items.resize(groups_.offsets.back());
    next_.assign(groups_.offsets.begin(), groups_.offsets.end() - 1);
  }

  // Makes the item only for a group that is kept.
  template <class Make>
  void place(std::size_t group, Make&& make) {
    if (group < group_count()) groups_.items[next_[group]++] = make();
  }

  [[nodiscard]] Groups<T> finish() && { return std::move(groups_); }

 private:
  [[nodiscard]] std::size_t group_count() const { return groups_.offsets.size() - 1; }

  Groups<T> groups_;
  std::vector<std::size_t> next_;
};

// The items that `visit(emit)` hands to `emit(group, make)` as `make()`,
// grouped; the visit runs twice (count, then place), and items are made in
// the second only.
template <class T, class Visit>
Groups<T> group_by(std::size_t group_count, Visit&& visit) {
  GroupBuilder<T> builder(group_count);
  visit([&](std::size_t group, auto&&) { builder.count(group); });
  builder.start_placing();
  visit([&](std::size_t group, auto&& make) { builder.place(group, make); });
  return std::move(builder).finish();
}

struct BindingPiece {
  std::uint32_t start{};
  std::uint32_t end{};
  const std::string* name{};
};

// The pieces of every host-visible binding grouped by physical tile. A
// tile's group is sorted by (start, end), with the running maximum of ends
// beside it, by the thread that profiles the tile (see sort_pieces): the
// maximum tells a backwards walk when no earlier piece can reach an address.
struct BindingPieces {
  Groups<BindingPiece> pieces;
  std::vector<std::uint32_t> prefix_ends;
};

BindingPieces index_binding_pieces(const ExecutableGraph& graph, std::size_t physical_tiles) {
  BindingPieces index;
  index.pieces = group_by<BindingPiece>(physical_tiles, [&](auto&& emit) {
    for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
      for (const auto& binding : *bindings) {
        for (const auto& slice : binding.slices) {
          if (slice.tile >= physical_tiles)
            tarn::internal_error("binding slice on a physical tile the card does not have");
          const auto size = tarn::saturating_narrow<std::uint32_t>(slice.size);
          emit(slice.tile, [&] {
            return BindingPiece{slice.tile_address, tarn::saturating_add(slice.tile_address, size), &binding.name};
          });
        }
      }
    }
  });
  index.prefix_ends.resize(index.pieces.items.size());
  return index;
}

void sort_pieces(BindingPieces& index, std::uint16_t physical_tile) {
  const auto group = index.pieces.group(physical_tile);
  std::sort(group.begin(), group.end(), [](const BindingPiece& left, const BindingPiece& right) {
    return left.start != right.start ? left.start < right.start : left.end < right.end;
  });
  std::uint32_t maximum = 0;
  for (std::size_t n = index.pieces.offsets[physical_tile]; n < index.pieces.offsets[physical_tile + 1]; ++n) {
    maximum = std::max(maximum, index.pieces.items[n].end);
    index.prefix_ends[n] = maximum;
  }
}

// Appends to `names` the sorted, distinct names of the pieces on
// `physical_tile` that overlap [address, end).
void overlapping_binding_names(const BindingPieces& index, std::uint16_t physical_tile, std::uint32_t address,
                               std::uint32_t end, std::vector<std::string_view>& names) {
  const std::size_t base = index.pieces.offsets[physical_tile];
  const auto group = index.pieces.group(physical_tile);
  auto interval = static_cast<std::size_t>(
      std::partition_point(group.begin(), group.end(), [end](const BindingPiece& piece) { return piece.start < end; }) -
      group.begin());
  while (interval > 0) {
    if (index.prefix_ends[base + interval - 1] <= address) break;
    --interval;
    const auto& piece = group[interval];
    if (piece.end > address) names.emplace_back(*piece.name);
  }
  if (names.size() > 1) {
    std::ranges::sort(names);
    names.erase(std::ranges::unique(names).begin(), names.end());
  }
}

// The first writer of each tensor on a tile, with its name's pieces, and
// the first reader of each tensor in each phase on a tile, with its label.
// Each tile's group is in schedule order until sort_uses puts it in key
// order, stably, so that the first in schedule order stays first.
struct Writer {
  std::size_t tensor{};
  WriterName name;
  friend bool operator<(const Writer& left, const Writer& right) { return left.tensor < right.tensor; }
};

struct Reader {
  std::size_t tensor{};
  std::size_t phase{};
  const std::string* label{};
  friend bool operator<(const Reader& left, const Reader& right) {
    return left.tensor != right.tensor ? left.tensor < right.tensor : left.phase < right.phase;
  }
};

struct CommandUses {
  Groups<Writer> writers;
  Groups<Reader> readers;
};

// Writers and readers grouped by tile in the same two walks over the
// commands: on a card the commands outgrow the cache, and each walk reads
// them all from memory again.
CommandUses index_command_uses(const tarn_compiler::Schedule& schedule) {
  GroupBuilder<Writer> writers(schedule.tile_count);
  GroupBuilder<Reader> readers(schedule.tile_count);
  const auto walk = [&schedule](auto&& visit) {
    for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
      const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase]);
      if (compute == nullptr) continue;
      for (const auto& command : compute->commands) visit(phase, command);
    }
  };
  walk([&](std::size_t, const KernelCommand& command) {
    writers.count(command.tile);
    readers.count(command.tile, command.inputs.size());
  });
  writers.start_placing();
  readers.start_placing();
  walk([&](std::size_t phase, const KernelCommand& command) {
    writers.place(command.tile, [&] { return Writer{.tensor = command.output.value, .name = writer_name(command)}; });
    if (command.inputs.empty()) return;
    const std::string* label = &command_label(command);
    for (const auto input : command.inputs) {
      readers.place(command.tile, [&] { return Reader{.tensor = input.value, .phase = phase, .label = label}; });
    }
  });
  return {std::move(writers).finish(), std::move(readers).finish()};
}

template <class Use>
void sort_uses(Groups<Use>& uses, std::uint16_t tile) {
  const auto group = uses.group(tile);
  std::stable_sort(group.begin(), group.end());
}

// The first use in `group` equal in key to `key`, or null.
template <class Use>
const Use* first_use(std::span<const Use> group, const Use& key) {
  const auto found = std::lower_bound(group.begin(), group.end(), key);
  return found != group.end() && !(key < *found) ? &*found : nullptr;
}

// An allocation on its tile as one 64-bit key: the address above its place
// in the schedule's list. Sorting the keys orders a tile's regions by
// address and keeps equal addresses in list order; the rare runs of equal
// addresses are then put in (live_from, live_until) order, stably.
using RegionKey = std::uint64_t;

constexpr RegionKey region_key(std::uint32_t address, std::uint32_t index) noexcept {
  return (RegionKey{address} << 32) | index;
}
constexpr std::uint32_t key_address(RegionKey key) noexcept { return static_cast<std::uint32_t>(key >> 32); }
constexpr std::size_t key_index(RegionKey key) noexcept { return static_cast<std::uint32_t>(key); }

void sort_regions(std::span<RegionKey> keys, std::span<const Allocation> allocations) {
  std::sort(keys.begin(), keys.end());
  for (auto first = keys.begin(); first != keys.end();) {
    const auto last =
        std::find_if(first + 1, keys.end(), [&](RegionKey key) { return key_address(key) != key_address(*first); });
    if (last - first > 1) {
      std::stable_sort(first, last, [&](RegionKey left, RegionKey right) {
        const auto& a = allocations[key_index(left)];
        const auto& b = allocations[key_index(right)];
        return std::tie(a.live_from, a.live_until) < std::tie(b.live_from, b.live_until);
      });
    }
    first = last;
  }
}

// Every index the profile reads, built once and shared by the threads. The
// grouping is done up front; sorting a tile's groups is left to the thread
// that profiles the tile, which alone reads them: logical tiles number
// physical tiles one to one, so a physical tile's binding pieces belong to
// one logical tile too.
class ProfileIndexes {
 public:
  explicit ProfileIndexes(const ExecutableGraph& graph, std::size_t physical_tiles)
      : bindings_(index_binding_pieces(graph, physical_tiles)),
        uses_(index_command_uses(graph.schedule)),
        allocations_(group_allocations(graph.schedule)) {}

  // Allocations on tiles beyond the schedule's tile count are not reported;
  // a tile's group holds positions in the schedule's list, in list order.
  [[nodiscard]] std::span<const std::uint32_t> allocations(std::uint16_t tile) const {
    return allocations_.group(tile);
  }

  // Sorts the groups of `logical` and `physical` but the readers; once per
  // tile, before its lookups.
  void prepare_tile(std::uint16_t logical, std::uint16_t physical) {
    sort_pieces(bindings_, physical);
    sort_uses(uses_.writers, logical);
  }

  void binding_names(std::uint16_t physical, std::uint32_t address, std::uint32_t end,
                     std::vector<std::string_view>& names) const {
    overlapping_binding_names(bindings_, physical, address, end, names);
  }

  [[nodiscard]] const Writer* writer(std::uint16_t tile, TensorId tensor) const {
    return first_use(uses_.writers.group(tile), Writer{.tensor = tensor.value});
  }

  // The readers are only needed for staging buffers that no writer names,
  // so a tile's group is sorted by its thread when `sorted` says it is not
  // yet.
  [[nodiscard]] const Reader* reader(std::size_t phase, std::uint16_t tile, TensorId tensor, bool& sorted) {
    if (!sorted) {
      sort_uses(uses_.readers, tile);
      sorted = true;
    }
    return first_use<Reader>(uses_.readers.group(tile), Reader{.tensor = tensor.value, .phase = phase});
  }

 private:
  static Groups<std::uint32_t> group_allocations(const tarn_compiler::Schedule& schedule) {
    // Positions fit 32 bits for any list that fits in memory here; a longer
    // one is beyond what a card holds.
    if (schedule.allocations.size() > UINT32_MAX) tarn::internal_error("more allocations than a card can hold");
    return group_by<std::uint32_t>(schedule.tile_count, [&](auto&& emit) {
      for (std::size_t n = 0; n < schedule.allocations.size(); ++n) {
        emit(schedule.allocations[n].tile, [n] { return static_cast<std::uint32_t>(n); });
      }
    });
  }

  BindingPieces bindings_;
  CommandUses uses_;
  Groups<std::uint32_t> allocations_;
};

// Profiles tiles in chunks that threads claim in any order; each tile is
// written to its own place in the result, so the result is the same for
// any number of threads. Of the chunks that stop, the lowest's error is
// kept, as a run tile by tile would have met it first.
class ProfileRun {
 public:
  static constexpr std::size_t kTilesPerChunk = 16;

  ProfileRun(const ExecutableGraph& graph, ProfileIndexes& indexes, std::span<const std::uint16_t> physical,
             std::vector<TileMemory>& tiles)
      : graph_(graph), indexes_(indexes), physical_(physical), tiles_(tiles) {}

  [[nodiscard]] std::size_t chunk_count() const { return (physical_.size() + kTilesPerChunk - 1) / kTilesPerChunk; }

  // Profiles every tile on `threads` threads (0: every core); rethrows the
  // stop of the lowest chunk that stopped. Past it nothing is kept.
  void run(std::size_t threads) {
    struct NoSlot {};
    const auto done = tarn::run_ordered<NoSlot, TileScratch>(
        {.threads = tarn::worker_count(threads, chunk_count())},
        [&](std::size_t c, NoSlot&) { return c < chunk_count(); },
        [&](std::size_t c, NoSlot&, TileScratch& scratch) -> tarn::Result<void> {
          const std::size_t end = std::min(physical_.size(), (c + 1) * kTilesPerChunk);
          for (std::size_t logical = c * kTilesPerChunk; logical < end; ++logical) {
            profile_tile(static_cast<std::uint16_t>(logical), scratch);
          }
          return {};
        },
        [](std::size_t, NoSlot&) -> tarn::Result<void> { return {}; });
    if (!done) tarn::internal_error("memory profile chunk failed without stopping");
  }

 private:
  // The commands a tile's names may come from, found for every region
  // before any name is made.
  struct NameSource {
    const Writer* writer{};
    const Reader* reader{};
  };

  // Scratch reused from tile to tile by one thread.
  struct TileScratch {
    std::vector<RegionKey> keys;
    std::vector<NameSource> sources;
    std::vector<std::string_view> names;
  };

  // The text's object, which holds a short text's characters too; reading
  // where a long one's lie would itself wait on memory.
  static void prefetch(const std::string* text) {
    if (text == nullptr) return;
    __builtin_prefetch(text);
    __builtin_prefetch(reinterpret_cast<const char*>(text) + sizeof(std::string) - 1);
  }

  void profile_tile(std::uint16_t logical, TileScratch& scratch) {
    const std::uint16_t physical = physical_[logical];
    const auto& allocations = graph_.schedule.allocations;
    indexes_.prepare_tile(logical, physical);
    auto& keys = scratch.keys;
    keys.clear();
    for (const std::uint32_t n : indexes_.allocations(logical)) keys.push_back(region_key(allocations[n].address, n));
    sort_regions(keys, allocations);

    // The writers' and readers' texts lie in the commands, all over the
    // schedule: on a card, reading each only when its name is made would
    // wait on memory once a region. So they are all looked up first and
    // their texts fetched together, while the names are made from the
    // first ones.
    bool readers_sorted = false;
    auto& sources = scratch.sources;
    sources.assign(keys.size(), NameSource{});
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& allocation = allocations[key_index(keys[i])];
      auto& source = sources[i];
      source.writer = indexes_.writer(logical, allocation.tensor);
      if (source.writer != nullptr) {
        prefetch(source.writer->name.first);
        prefetch(source.writer->name.column);
        continue;
      }
      const auto* staging = std::get_if<tarn_compiler::AllocationKind::ExchangeStaging>(&allocation.kind);
      if (staging == nullptr) continue;
      // A phase number that overflows is left to profile_name, which stops on it.
      const auto next = tarn::checked_add(staging->phase, std::size_t{1});
      if (next && reading_phase(graph_.schedule, *next) != nullptr) {
        source.reader = indexes_.reader(*next, logical, allocation.tensor, readers_sorted);
        if (source.reader != nullptr) prefetch(source.reader->label);
      }
    }

    TileMemory& tile = tiles_[logical];
    tile.logical_tile = logical;
    tile.physical_tile = physical;
    tile.regions.reserve(keys.size());
    auto& names = scratch.names;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& allocation = allocations[key_index(keys[i])];
      const NameSource source = sources[i];
      const auto find_writer = [&](std::uint16_t, TensorId) -> std::optional<std::string> {
        if (source.writer == nullptr) return std::nullopt;
        return format(source.writer->name);
      };
      const auto find_reader = [&](std::size_t, const Phase::Compute&, std::uint16_t, TensorId) -> const std::string* {
        return source.reader != nullptr ? source.reader->label : nullptr;
      };
      names.clear();
      indexes_.binding_names(physical, allocation.address, tarn::saturating_add(allocation.address, allocation.size),
                             names);
      const bool staging = std::holds_alternative<tarn_compiler::AllocationKind::ExchangeStaging>(allocation.kind);
      tile.regions.push_back(MemoryRegion{
          .address = allocation.address,
          .size = allocation.size,
          .category = staging ? "exchange_staging" : "home",
          .name = profile_name(graph_, allocation, names, find_writer, find_reader),
          .tensor = allocation.tensor.value,
          .live_from = allocation.live_from,
          .live_until = allocation.live_until,
      });
    }
  }

  const ExecutableGraph& graph_;
  ProfileIndexes& indexes_;
  std::span<const std::uint16_t> physical_;
  std::vector<TileMemory>& tiles_;
};

}  // namespace

std::string allocation_command_name(const KernelCommand& command) { return format(writer_name(command)); }

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string> binding_names, const OutputNames& output_names) {
  const std::vector<std::string_view> names(binding_names.begin(), binding_names.end());
  return profile_name(
      graph, allocation, names,
      [&](std::uint16_t tile, TensorId tensor) -> std::optional<std::string> {
        const auto writer = output_names.find({tile, tensor});
        if (writer == output_names.end()) return std::nullopt;
        return writer->second;
      },
      [](std::size_t, const Phase::Compute& compute, std::uint16_t tile, TensorId tensor) {
        return scan_for_reader(compute, tile, tensor);
      });
}

tarn::Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph,
                                                     const MemoryProfileOptions& options) {
  const auto topology = tarn_exchange::Topology::hb40();
  const auto& schedule = graph.schedule;
  ProfileIndexes indexes(graph, topology.tile_count());

  // Tiles up to the first the card lacks are profiled; an error in one of
  // them comes before the topology's, as it would tile by tile.
  std::vector<std::uint16_t> physical;
  physical.reserve(schedule.tile_count);
  std::optional<tarn_exchange::ExchangeError> missing;
  std::vector<bool> numbered(topology.tile_count());
  for (std::uint16_t logical = 0; logical < schedule.tile_count; ++logical) {
    const auto number = topology.physical(logical);
    if (!number) {
      missing = number.error();
      break;
    }
    if (*number >= numbered.size() || numbered[*number])
      tarn::internal_error("two logical tiles share a physical tile");
    numbered[*number] = true;
    physical.push_back(*number);
  }

  MemoryProfile profile{tarn_package::TILE_MEMORY_BASE, tarn_package::TILE_MEMORY_SIZE, {}};
  profile.tiles.resize(physical.size());
  ProfileRun run(graph, indexes, physical, profile.tiles);
  run.run(options.threads);
  if (missing) return std::unexpected<tarn::Error>(*missing);
  return profile;
}

}  // namespace tarn_runtime
