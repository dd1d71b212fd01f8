/*
 * Walks the card's steps from first to last as a virtual table, computing each row from the card
 * and its samples when SQLite asks for it. filter rewinds the cursor and next moves it one step;
 * both end in arrive, which keeps the current tile and its timeline in line with the step number.
 * column then reads that state without changing it. The walk goes forward only, because placing a
 * sample depends on the samples placed before it on the same tile.
 */
#include "step_rows_table.hpp"

#include <limits>
#include <optional>
#include <string>

#include "sqlite_handles.hpp"
#include "tarn/report/timeline.hpp"
#include "vtables.hpp"

namespace tarn_sql::detail {
namespace {

// In the order of the columns declared in connect, since SQLite asks for a column by its position
// there.
enum Column : int { kRowTile, kRowStep, kRowIndex, kRowForm, kRowPatch, kRowStart, kRowCycles };

// SQLite holds a pointer to base and table_of casts it back, so base must stay the first member;
// the same goes for Cursor. The source is borrowed and must outlive the table.
struct Table {
  sqlite3_vtab base{};
  const StepRowsSource* source{};
};

// Step n lies in the current tile's range [tile_first, tile_end), and placed belongs to step n,
// empty if its sample has no place.
struct Cursor {
  sqlite3_vtab_cursor base{};
  const StepRowsSource* source{};
  std::size_t n{};
  std::size_t tile{};
  std::size_t tile_first{};
  std::size_t tile_end{};
  tarn_report::TileTimeline timeline;
  std::optional<tarn_report::PlacedSample> placed;
};

Table& table_of(sqlite3_vtab* vtab) { return *reinterpret_cast<Table*>(vtab); }
Cursor& cursor_of(sqlite3_vtab_cursor* cursor) { return *reinterpret_cast<Cursor*>(cursor); }

int connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char** error) {
  const int rc = sqlite3_declare_vtab(db,
                                      "CREATE TABLE x(tile INTEGER, step INTEGER, \"index\" INTEGER, form INTEGER, "
                                      "patch INTEGER, start INTEGER, cycles INTEGER)");
  if (rc != SQLITE_OK) {
    *error = sqlite_text(last_error(db));
    return rc;
  }
  auto* table = new Table{};
  table->source = static_cast<const StepRowsSource*>(aux);
  *out = &table->base;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vtab) {
  delete &table_of(vtab);
  return SQLITE_OK;
}

int best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  // No constraint is claimed, so SQLite checks any WHERE term itself and every scan costs a full
  // walk.
  info->estimatedCost = static_cast<double>(table_of(vtab).source->card->step_count());
  return SQLITE_OK;
}

int open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  auto* cursor = new Cursor{};
  cursor->source = table_of(vtab).source;
  *out = &cursor->base;
  return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* cursor) {
  delete &cursor_of(cursor);
  return SQLITE_OK;
}

// At step n: its tile (a new tile starts a new timeline) and its sample
// placed there.
void arrive(Cursor& c) {
  const auto& card = *c.source->card;
  // Past the last step there is nothing to read; eof reports the end from n alone.
  if (c.n >= card.step_count()) return;
  // A loop, because tiles may have no steps. With tiles starting at steps 0, 3 and 3 and the card
  // ending at 5, step 3 passes over the empty tile 1 and lands in tile 2, with tile_first 3 and
  // tile_end 5.
  while (c.n >= c.tile_end) {
    c.tile_first = c.tile_end;
    ++c.tile;
    c.tile_end = card.first_step(c.tile + 1);
    c.timeline = {};
  }
  // Called once for each step, in order, as the timeline carries state from one sample to the
  // next. That is why column uses the stored result instead of placing again.
  c.placed = c.timeline.place(c.source->samples->start_cycles()[c.n], c.source->samples->end_cycles()[c.n]);
}

int filter(sqlite3_vtab_cursor* cursor, int, const char*, int, sqlite3_value**) {
  Cursor& c = cursor_of(cursor);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    // SQLite may filter the same cursor again, so all of the walk's state is reset, the timeline
    // included.
    c.n = 0;
    c.tile = 0;
    c.tile_first = 0;
    // A card without tiles has no tile 1 boundary to ask for.
    c.tile_end = c.source->card->tile_count() == 0 ? 0 : c.source->card->first_step(1);
    c.timeline = {};
    arrive(c);
    return SQLITE_OK;
  });
}

int next(sqlite3_vtab_cursor* cursor) {
  Cursor& c = cursor_of(cursor);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    ++c.n;
    arrive(c);
    return SQLITE_OK;
  });
}

int eof(sqlite3_vtab_cursor* cursor) {
  const Cursor& c = cursor_of(cursor);
  return c.n >= c.source->card->step_count() ? 1 : 0;
}

int column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int i) {
  Cursor& c = cursor_of(cursor);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    const auto& card = *c.source->card;
    switch (i) {
      case kRowTile:
        sqlite3_result_int64(context, static_cast<sqlite3_int64>(c.tile));
        break;
      case kRowStep:
        sqlite3_result_int64(context, static_cast<sqlite3_int64>(c.n));
        break;
      case kRowIndex:
        // The card wants the step's position within its tile: with tile_first 3, step 4 is
        // position 1.
        sqlite3_result_int64(context, card.step(c.tile, c.n - c.tile_first).local_index);
        break;
      case kRowForm:
        sqlite3_result_int64(context, card.step_forms()[c.n]);
        break;
      case kRowPatch:
        // Two lookups: the step gives the card's patch number, which indexes the export's own ids.
        sqlite3_result_int64(context, c.source->patch_ids[card.step_patches()[c.n]]);
        break;
      case kRowStart: {
        constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // The end is tested although only the start is returned, so a step that begins within
        // range but ends beyond it fails the statement too.
        if (c.placed && c.placed->end > kLargest) {
          const std::string message = "tile " + std::to_string(c.tile) + "'s timeline passes 2^63 - 1 cycles";
          sqlite3_result_error(context, message.data(), static_cast<int>(message.size()));
        } else {
          sqlite3_result_int64(context, c.placed ? static_cast<sqlite3_int64>(c.placed->start) : -1);
        }
        break;
      }
      default:
        // The cycles column, taken from the raw counters, so an unplaced step still goes through
        // the same calculation.
        sqlite3_result_int64(context, tarn_report::sample_cycles(c.source->samples->start_cycles()[c.n],
                                                                 c.source->samples->end_cycles()[c.n]));
        break;
    }
    return SQLITE_OK;
  });
}

int rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(cursor_of(cursor).n);
  return SQLITE_OK;
}

// Creating and connecting are the same, as are destroying and disconnecting, because the table
// stores nothing of its own. With no xUpdate, it is read-only.
constexpr sqlite3_module kModule = {
    .iVersion = 0,
    .xCreate = connect,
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

const sqlite3_module& step_rows_module() noexcept { return kModule; }

}  // namespace tarn_sql::detail
