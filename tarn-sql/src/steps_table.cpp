// The steps table: a virtual table over the card and its samples, read in
// place. A row is card step n (its rowid): its tile and local index, its
// form's phase, epoch, kind, operation and kernel, and its sample. Start
// and end are unwrapped on the tile's own timeline as the cursor walks the
// tile's steps in order (TileTimeline), so nothing per step is held.
//
// Seeks: constraints on tile (=, <, <=, >, >=, IN) narrow the walk to a
// range of tiles, whose steps are contiguous in the card. Equality on kind,
// phase or epoch skips other steps inside the cursor (SQLite still checks
// each row). Orders: ORDER BY tile is the card's own order; an order or
// grouping (GROUP BY, DISTINCT) over the form's columns, with tile first
// or last, is given by walking the steps through a permutation sorted by
// each form's rank (4 bytes a step, built per scan), unless start or end
// are read, which need each tile's steps in order.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "card_columns.hpp"
#include "sqlite_handles.hpp"
#include "tarn/report/timeline.hpp"
#include "tile_bounds.hpp"
#include "vtables.hpp"

namespace tarn_sql::detail {
namespace {

using tarn_package::ProfileStepKind;
using tarn_runtime::CardProfile;

// idxNum's bits: which constraints were handed to xFilter, in this order.
enum Plan : int {
  kTileEqual = 1 << 0,
  kTileLower = 1 << 1,
  kTileLowerStrict = 1 << 2,
  kTileUpper = 1 << 3,
  kTileUpperStrict = 1 << 4,
  kKindEqual = 1 << 5,
  kPhaseEqual = 1 << 6,
  kEpochEqual = 1 << 7,
  kTimeline = 1 << 8,  // start or end is read
  kOrdered = 1 << 9,   // idxStr holds the order
};

constexpr ProfileStepKind kKinds[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                      ProfileStepKind::Synchronization, ProfileStepKind::Idle};

// An order's term: a column of the form (or tile) and its direction.
struct Term {
  int column{};
  bool descending{false};
};

// idxStr: each term as its column's digit and 'a' or 'd'.
std::string order_text(const std::vector<Term>& terms) {
  std::string out;
  for (const Term& term : terms) {
    out.push_back(static_cast<char>('0' + term.column));
    out.push_back(term.descending ? 'd' : 'a');
  }
  return out;
}

std::vector<Term> order_terms(const char* text) {
  std::vector<Term> out;
  for (const char* at = text; at != nullptr && at[0] != '\0' && at[1] != '\0'; at += 2) {
    out.push_back({at[0] - '0', at[1] == 'd'});
  }
  return out;
}

[[nodiscard]] bool form_column(int column) noexcept {
  return column == kPhase || column == kEpoch || column == kKind || column == kOperation || column == kKernel;
}

// Whether the steps can be given in this order: the form's columns in any
// direction, with tile (ascending) only first or last.
[[nodiscard]] bool orderable(const std::vector<Term>& terms) {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const Term& term = terms[i];
    if (term.column == kTile) {
      if (term.descending || (i != 0 && i + 1 != terms.size())) return false;
    } else if (!form_column(term.column)) {
      return false;
    }
  }
  return !terms.empty();
}

struct StepsTable {
  sqlite3_vtab base{};
  CaptureRun* run{};
  // The forms' ranks in the last order built, and that order.
  std::string ranked_order;
  std::vector<std::uint32_t> ranks;
};

struct StepsCursor {
  sqlite3_vtab_cursor base{};
  const CardProfile* card{};
  std::span<const std::uint32_t> forms;
  std::span<const std::uint32_t> starts;
  std::span<const std::uint32_t> ends;

  // The walk: card steps [first, last), in card order or through `order`.
  std::size_t first{};
  std::size_t last{};
  bool ordered{false};
  std::vector<std::uint32_t> order;  // kept across scans: a join rescans without allocating
  std::size_t position{};            // in the walk
  std::size_t n{};                   // the current card step

  // The current tile, and where its steps end (in card order).
  std::size_t tile{};
  std::size_t tile_end{};
  bool tile_known{false};

  // Steps skipped inside the cursor.
  std::optional<ProfileStepKind> kind;
  std::optional<std::uint32_t> phase;
  std::optional<std::uint32_t> epoch;
  bool no_kind{false};  // the kind constraint matches no kind

  bool timeline_kept{false};
  tarn_report::TileTimeline timeline;
  std::optional<tarn_report::PlacedSample> placed;

  [[nodiscard]] bool at_end() const noexcept { return position >= last - first; }
};

StepsTable& table_of(sqlite3_vtab* vtab) { return *reinterpret_cast<StepsTable*>(vtab); }
StepsCursor& cursor_of(sqlite3_vtab_cursor* cursor) { return *reinterpret_cast<StepsCursor*>(cursor); }

int connect(sqlite3* db, void* aux, int, const char* const* argv, sqlite3_vtab** out, char** error) {
  auto* directory = static_cast<RunDirectory*>(aux);
  CaptureRun* run = directory->run(argv[1]);
  if (run == nullptr) {
    *error = sqlite_text(std::string("no capture for schema ") + argv[1]);
    return SQLITE_ERROR;
  }
  std::vector<DeclaredColumn> columns;
  for (const CardColumn& column : kSteps.columns) columns.push_back({std::string(column.name), sql_type(column.type)});
  if (const int rc = directory->declare(db, declaration(columns), error); rc != SQLITE_OK) return rc;
  sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
  auto* table = new StepsTable{};
  table->run = run;
  *out = &table->base;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vtab) {
  delete &table_of(vtab);
  return SQLITE_OK;
}

int best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  const CardProfile& card = table_of(vtab).run->card();
  int equal = -1, lower = -1, upper = -1, kind = -1, phase = -1, epoch = -1;
  int plan = 0;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    if (constraint.usable == 0) continue;
    const unsigned char op = constraint.op;
    switch (constraint.iColumn) {
      case kTile:
        if (op == SQLITE_INDEX_CONSTRAINT_EQ && equal < 0) {
          equal = i;
        } else if ((op == SQLITE_INDEX_CONSTRAINT_GT || op == SQLITE_INDEX_CONSTRAINT_GE) && lower < 0) {
          lower = i;
          if (op == SQLITE_INDEX_CONSTRAINT_GT) plan |= kTileLowerStrict;
        } else if ((op == SQLITE_INDEX_CONSTRAINT_LT || op == SQLITE_INDEX_CONSTRAINT_LE) && upper < 0) {
          upper = i;
          if (op == SQLITE_INDEX_CONSTRAINT_LT) plan |= kTileUpperStrict;
        }
        break;
      case kKind:
        // Skipped by bytes: only where SQLite compares them so too.
        if (op == SQLITE_INDEX_CONSTRAINT_EQ && kind < 0 &&
            sqlite3_stricmp(sqlite3_vtab_collation(info, i), "BINARY") == 0) {
          kind = i;
        }
        break;
      case kPhase:
        if (op == SQLITE_INDEX_CONSTRAINT_EQ && phase < 0) phase = i;
        break;
      case kEpoch:
        if (op == SQLITE_INDEX_CONSTRAINT_EQ && epoch < 0) epoch = i;
        break;
      default:
        break;
    }
  }
  int argument = 0;
  const auto take = [&](int constraint, int bit) {
    if (constraint < 0) return;
    info->aConstraintUsage[constraint].argvIndex = ++argument;
    plan |= bit;
  };
  take(equal, kTileEqual);
  take(lower, kTileLower);
  take(upper, kTileUpper);
  take(kind, kKindEqual);
  take(phase, kPhaseEqual);
  take(epoch, kEpochEqual);

  const double steps = static_cast<double>(std::max<std::size_t>(card.step_count(), 1));
  const double tiles = static_cast<double>(std::max<std::size_t>(card.tile_count(), 1));
  double walked = steps;
  if (equal >= 0) {
    walked = steps / tiles;
  } else {
    if (lower >= 0) walked /= 2;
    if (upper >= 0) walked /= 2;
  }
  double rows = walked;
  if (kind >= 0) rows /= 4;
  if (phase >= 0) rows /= 8;
  if (epoch >= 0) rows /= 2;

  const sqlite3_uint64 timeline_columns = (sqlite3_uint64{1} << kStart) | (sqlite3_uint64{1} << kEnd);
  if ((info->colUsed & timeline_columns) != 0) plan |= kTimeline;

  if (info->nOrderBy > 0) {
    std::vector<Term> terms;
    for (int i = 0; i < info->nOrderBy; ++i) terms.push_back({info->aOrderBy[i].iColumn, info->aOrderBy[i].desc != 0});
    const bool card_order = terms.size() == 1 && terms[0].column == kTile && !terms[0].descending;
    if (card_order) {
      info->orderByConsumed = 1;
    } else if (orderable(terms) && (plan & kTimeline) == 0) {
      const std::string text = order_text(terms);
      info->idxStr = sqlite3_mprintf("%s", text.c_str());
      if (info->idxStr == nullptr) return SQLITE_NOMEM;
      info->needToFreeIdxStr = 1;
      info->orderByConsumed = 1;
      plan |= kOrdered;
      walked *= 1.5;  // the permutation
    }
  }
  info->idxNum = plan;
  info->estimatedCost = walked;
  info->estimatedRows = static_cast<sqlite3_int64>(std::max(rows, 1.0));
  return SQLITE_OK;
}

int open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  StepsTable& table = table_of(vtab);
  auto* cursor = new StepsCursor{};
  cursor->card = &table.run->card();
  cursor->forms = cursor->card->step_forms();
  cursor->starts = table.run->samples().start_cycles();
  cursor->ends = table.run->samples().end_cycles();
  *out = &cursor->base;
  return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* cursor) {
  delete &cursor_of(cursor);
  return SQLITE_OK;
}

// The tile of card step n: found by bisection where the walk is not in
// card order.
std::size_t tile_of(const CardProfile& card, std::size_t n) {
  const auto tiles = std::views::iota(std::size_t{0}, card.tile_count());
  const auto after = std::ranges::partition_point(tiles, [&](std::size_t t) { return card.first_step(t + 1) <= n; });
  return *after;
}

// Arrives at the walk's current position: its card step, its tile, and
// (in card order) its place on the tile's timeline.
void arrive(StepsCursor& c) {
  c.n = c.ordered ? c.order[c.position] : c.first + c.position;
  if (c.ordered) {
    c.tile_known = false;
    return;
  }
  if (!c.tile_known || c.n >= c.tile_end) {
    if (!c.tile_known) c.tile = tile_of(*c.card, c.n);
    while (c.card->first_step(c.tile + 1) <= c.n) ++c.tile;
    c.tile_end = c.card->first_step(c.tile + 1);
    c.tile_known = true;
    c.timeline = {};
  }
  if (c.timeline_kept) c.placed = c.timeline.place(c.starts[c.n], c.ends[c.n]);
}

[[nodiscard]] bool passes(const StepsCursor& c) {
  if (!c.kind && !c.phase && !c.epoch) return true;
  const auto& key = c.card->form_key(c.forms[c.n]);
  return (!c.kind || key.kind == *c.kind) && (!c.phase || key.phase == *c.phase) && (!c.epoch || key.epoch == *c.epoch);
}

// Moves on to the first position from here whose step passes the cursor's
// own filters.
void settle(StepsCursor& c) {
  for (; !c.at_end(); ++c.position) {
    arrive(c);
    if (passes(c)) return;
  }
}

// The ranks of the forms in the order of the form columns of `terms`:
// equal ranks for forms equal in every such column.
const std::vector<std::uint32_t>& form_ranks(StepsTable& table, const std::vector<Term>& terms) {
  const std::string text = order_text(terms);
  if (table.ranked_order == text && !table.ranks.empty()) return table.ranks;
  const CardProfile& card = table.run->card();
  const auto compare = [&](std::size_t a, std::size_t b) {
    const auto& x = card.form_key(a);
    const auto& y = card.form_key(b);
    for (const Term& term : terms) {
      int order = 0;
      switch (term.column) {
        case kPhase:
          order = x.phase < y.phase ? -1 : (y.phase < x.phase ? 1 : 0);
          break;
        case kEpoch:
          order = x.epoch < y.epoch ? -1 : (y.epoch < x.epoch ? 1 : 0);
          break;
        case kKind:
          order = tarn_package::to_string(x.kind).compare(tarn_package::to_string(y.kind));
          break;
        case kOperation:
          order = card.text(x.operation).compare(card.text(y.operation));
          break;
        case kKernel:
          order = card.text(x.kernel).compare(card.text(y.kernel));
          break;
        default:
          break;
      }
      if (order != 0) return term.descending ? order > 0 : order < 0;
    }
    return false;
  };
  std::vector<std::uint32_t> sorted(card.form_count());
  std::iota(sorted.begin(), sorted.end(), std::uint32_t{0});
  std::ranges::sort(sorted, compare);
  table.ranks.assign(card.form_count(), 0);
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && compare(sorted[i - 1], sorted[i])) ++rank;
    table.ranks[sorted[i]] = rank;
  }
  table.ranked_order = text;
  return table.ranks;
}

// Steps [first, last) in the order of `terms`: sorted by their forms'
// ranks, stably, so that steps of one rank stay in card order (tile last
// comes free); with tile first, each tile's steps alone.
void build_order(StepsTable& table, StepsCursor& c, const std::vector<Term>& terms) {
  const auto& ranks = form_ranks(table, terms);
  const std::uint32_t rank_count = ranks.empty() ? 0 : *std::ranges::max_element(ranks) + 1;
  c.order.resize(c.last - c.first);
  const auto rank_of = [&](std::uint32_t n) { return ranks[c.forms[n]]; };
  if (!terms.empty() && terms.front().column == kTile) {
    std::iota(c.order.begin(), c.order.end(), static_cast<std::uint32_t>(c.first));
    const std::size_t first_tile = tile_of(*c.card, c.first);
    for (std::size_t t = first_tile, at = c.first; at < c.last; ++t) {
      const std::size_t end = std::min(c.last, c.card->first_step(t + 1));
      std::ranges::stable_sort(c.order.begin() + static_cast<std::ptrdiff_t>(at - c.first),
                               c.order.begin() + static_cast<std::ptrdiff_t>(end - c.first), {}, rank_of);
      at = end;
    }
    return;
  }
  // A counting sort: one pass to count, one to place.
  std::vector<std::size_t> begin(std::size_t{rank_count} + 1, 0);
  for (std::size_t n = c.first; n < c.last; ++n) ++begin[rank_of(static_cast<std::uint32_t>(n)) + 1];
  std::partial_sum(begin.begin(), begin.end(), begin.begin());
  for (std::size_t n = c.first; n < c.last; ++n) {
    c.order[begin[rank_of(static_cast<std::uint32_t>(n))]++] = static_cast<std::uint32_t>(n);
  }
}

int filter(sqlite3_vtab_cursor* cursor, int plan, const char* order, int, sqlite3_value** argv) {
  StepsCursor& c = cursor_of(cursor);
  StepsTable& table = table_of(cursor->pVtab);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    const CardProfile& card = *c.card;
    TileRange tiles{.first = 0, .last = card.tile_count()};
    int argument = 0;
    if ((plan & kTileEqual) != 0) narrow(tiles, TileOp::Equal, argv[argument++]);
    if ((plan & kTileLower) != 0) {
      narrow(tiles, (plan & kTileLowerStrict) != 0 ? TileOp::Above : TileOp::AtLeast, argv[argument++]);
    }
    if ((plan & kTileUpper) != 0) {
      narrow(tiles, (plan & kTileUpperStrict) != 0 ? TileOp::Below : TileOp::AtMost, argv[argument++]);
    }
    c.kind.reset();
    c.phase.reset();
    c.epoch.reset();
    bool none = tiles.empty();
    if ((plan & kKindEqual) != 0) {
      sqlite3_value* value = argv[argument++];
      if (sqlite3_value_type(value) == SQLITE_TEXT) {
        const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(value)),
                                    static_cast<std::size_t>(sqlite3_value_bytes(value)));
        const auto* found = std::ranges::find_if(kKinds, [&](auto k) { return tarn_package::to_string(k) == text; });
        if (found == std::end(kKinds)) {
          none = true;
        } else {
          c.kind = *found;
        }
      }
    }
    const auto number = [&](sqlite3_value* value, std::optional<std::uint32_t>& into) {
      if (sqlite3_value_type(value) == SQLITE_NULL) {
        none = true;
      } else if (sqlite3_value_type(value) == SQLITE_INTEGER) {
        const sqlite3_int64 v = sqlite3_value_int64(value);
        if (v < 0 || v > 0xFFFFFFFF) {
          none = true;
        } else {
          into = static_cast<std::uint32_t>(v);
        }
      }
    };
    if ((plan & kPhaseEqual) != 0) number(argv[argument++], c.phase);
    if ((plan & kEpochEqual) != 0) number(argv[argument++], c.epoch);

    c.first = none ? 0 : card.first_step(tiles.first);
    c.last = none ? 0 : card.first_step(tiles.last);
    c.position = 0;
    c.tile_known = false;
    c.timeline_kept = (plan & kTimeline) != 0;
    c.ordered = (plan & kOrdered) != 0;
    if (c.ordered && c.last > c.first) {
      if (card.step_count() > std::size_t{0xFFFFFFFF}) {
        sqlite3_free(cursor->pVtab->zErrMsg);
        cursor->pVtab->zErrMsg = sqlite_text("a card of more than 2^32 steps cannot be ordered in place");
        return SQLITE_ERROR;
      }
      build_order(table, c, order_terms(order));
    }
    settle(c);
    return SQLITE_OK;
  });
}

int next(sqlite3_vtab_cursor* cursor) {
  StepsCursor& c = cursor_of(cursor);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    ++c.position;
    settle(c);
    return SQLITE_OK;
  });
}

int eof(sqlite3_vtab_cursor* cursor) { return cursor_of(cursor).at_end() ? 1 : 0; }

// The current step's sample on its tile's timeline, walking the tile from
// its first step where the cursor did not keep one.
std::optional<tarn_report::PlacedSample> placed_sample(StepsCursor& c) {
  if (c.timeline_kept) return c.placed;
  tarn_report::TileTimeline timeline;
  std::optional<tarn_report::PlacedSample> placed;
  for (std::size_t n = c.card->first_step(c.tile); n <= c.n; ++n) placed = timeline.place(c.starts[n], c.ends[n]);
  return placed;
}

int column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int i) {
  StepsCursor& c = cursor_of(cursor);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    const CardProfile& card = *c.card;
    if (!c.tile_known && (i == kTile || i == kIndex || i == kStart || i == kEnd)) {
      c.tile = tile_of(card, c.n);
      c.tile_end = card.first_step(c.tile + 1);
      c.tile_known = true;
    }
    switch (i) {
      case kTile:
        sqlite3_result_int64(context, static_cast<sqlite3_int64>(c.tile));
        break;
      case kIndex:
        sqlite3_result_int64(context, card.step(c.tile, c.n - card.first_step(c.tile)).local_index);
        break;
      case kPhase:
        sqlite3_result_int64(context, card.form_key(c.forms[c.n]).phase);
        break;
      case kEpoch:
        sqlite3_result_int64(context, card.form_key(c.forms[c.n]).epoch);
        break;
      case kKind: {
        const std::string_view kind = tarn_package::to_string(card.form_key(c.forms[c.n]).kind);
        result_text(context, kind, SQLITE_STATIC);
        break;
      }
      case kOperation:
      case kKernel: {
        const auto& key = card.form_key(c.forms[c.n]);
        const std::string_view text = card.text(i == kOperation ? key.operation : key.kernel);
        result_text(context, text, SQLITE_STATIC);
        break;
      }
      case kStart:
      case kEnd: {
        const auto placed = placed_sample(c);
        constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (placed && placed->end > kLargest) {
          const std::string message = "tile " + std::to_string(c.tile) + "'s timeline passes 2^63 - 1 cycles";
          sqlite3_result_error(context, message.data(), static_cast<int>(message.size()));
          break;
        }
        sqlite3_result_int64(context,
                             !placed ? -1 : static_cast<sqlite3_int64>(i == kStart ? placed->start : placed->end));
        break;
      }
      case kCycles:
        sqlite3_result_int64(context, tarn_report::sample_cycles(c.starts[c.n], c.ends[c.n]));
        break;
      default:
        sqlite3_result_null(context);
        break;
    }
    return SQLITE_OK;
  });
}

int rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(cursor_of(cursor).n);
  return SQLITE_OK;
}

constexpr sqlite3_module kModule = {
    .iVersion = 0,
    .xCreate = refuse_create,
    .xConnect = connect,
    .xBestIndex = best_index,
    .xDisconnect = disconnect,
    .xDestroy = disconnect,
    .xOpen = open,
    .xClose = close,
    .xFilter = filter,
    .xNext = next,
    .xEof = eof,
    .xColumn = column,
    .xRowid = rowid,
};

}  // namespace

const sqlite3_module& steps_module() noexcept { return kModule; }

}  // namespace tarn_sql::detail
