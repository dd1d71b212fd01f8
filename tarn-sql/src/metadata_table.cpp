// The metadata table: a virtual table over the card's step metadata, one
// row per entry, read in place through each step's metadata list. A value
// the card holds as numbers is written out into the cursor's one buffer
// (which SQLite copies), a text is handed over where the card holds it.
// Constraints on tile seek as in the steps table. A row's rowid is its
// card step times 2^24 plus the entry's position in the step.
#include <string>
#include <vector>

#include "card_columns.hpp"
#include "sqlite_handles.hpp"
#include "tile_bounds.hpp"
#include "vtables.hpp"

namespace tarn_sql::detail {
namespace {

using tarn_runtime::CardProfile;

// These bits travel in idxNum from best_index to filter. The strict bits only qualify the bound
// bit beside them and take no argument of their own, so a test of argument order looks at the
// other three.
enum Plan : int {
  kTileEqual = 1 << 0,
  kTileLower = 1 << 1,
  kTileLowerStrict = 1 << 2,
  kTileUpper = 1 << 3,
  kTileUpperStrict = 1 << 4,
};

// SQLite holds only a pointer to base, and table_of casts it back to the whole struct, so base
// must stay the first member.
struct MetadataTable {
  sqlite3_vtab base{};
  CaptureRun* run{};
};

// The position is tile, k and entry together. Here too base must stay first, for the cast in
// cursor_of.
struct MetadataCursor {
  sqlite3_vtab_cursor base{};
  const CardProfile* card{};
  std::size_t tile{};
  std::size_t tile_last{};  // one past the last tile of the walk
  std::size_t k{};          // the step within the tile
  // The step that settle last stopped at. next checks its list size and column reads its index
  // without looking it up again.
  tarn_runtime::CardStepView step;
  std::size_t entry{};
  // Points at the same entry that the entry counter numbers. The two must move together, since
  // column reads through this one and rowid through the counter.
  tarn_runtime::CardMetadataList::iterator at;
  bool done{true};
  std::string value;  // a number's text, reused row after row
};

MetadataTable& table_of(sqlite3_vtab* vtab) { return *reinterpret_cast<MetadataTable*>(vtab); }
MetadataCursor& cursor_of(sqlite3_vtab_cursor* cursor) { return *reinterpret_cast<MetadataCursor*>(cursor); }

// SQLite passes the schema's name in argv[1], and that name picks the run. The table is allocated
// last, so the error returns above it leave nothing to free.
int connect(sqlite3* db, void* aux, int, const char* const* argv, sqlite3_vtab** out, char** error) {
  auto* directory = static_cast<RunDirectory*>(aux);
  CaptureRun* run = directory->run(argv[1]);
  if (run == nullptr) {
    *error = sqlite_text(std::string("no capture for schema ") + argv[1]);
    return SQLITE_ERROR;
  }
  std::vector<DeclaredColumn> columns;
  // The declared order gives the column numbers that best_index and column compare with the
  // kMetadata constants, so the two must agree.
  for (const CardColumn& column : kMetadata.columns) {
    columns.push_back({std::string(column.name), sql_type(column.type)});
  }
  if (const int rc = directory->declare(db, declaration(columns), error); rc != SQLITE_OK) return rc;
  sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
  auto* table = new MetadataTable{};
  table->run = run;
  *out = &table->base;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vtab) {
  delete &table_of(vtab);
  return SQLITE_OK;
}

// Takes the first usable equality, lower bound and upper bound on tile and turns them into a plan
// for filter. The omit flags stay unset, so SQLite still tests each constraint on the rows it
// gets.
int best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  const CardProfile& card = table_of(vtab).run->card();
  int equal = -1, lower = -1, upper = -1;
  int plan = 0;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    // An unusable constraint has a right-hand side that is not known yet in the join order being
    // tried.
    if (constraint.usable == 0 || constraint.iColumn != kMetadataTile) continue;
    const unsigned char op = constraint.op;
    if (op == SQLITE_INDEX_CONSTRAINT_EQ && equal < 0) {
      equal = i;
    } else if ((op == SQLITE_INDEX_CONSTRAINT_GT || op == SQLITE_INDEX_CONSTRAINT_GE) && lower < 0) {
      lower = i;
      // Set only for the bound that was kept, so a later, ignored bound can't change how filter
      // reads it.
      if (op == SQLITE_INDEX_CONSTRAINT_GT) plan |= kTileLowerStrict;
    } else if ((op == SQLITE_INDEX_CONSTRAINT_LT || op == SQLITE_INDEX_CONSTRAINT_LE) && upper < 0) {
      upper = i;
      if (op == SQLITE_INDEX_CONSTRAINT_LT) plan |= kTileUpperStrict;
    }
  }
  // argvIndex counts from 1, and the order equal, lower, upper is the order in which filter reads
  // argv. For tile > 3 AND tile <= 7 the plan is 2 + 4 + 8 = 14, with 3 in argv[0] and 7 in
  // argv[1].
  int argument = 0;
  const auto take = [&](int constraint, int bit) {
    if (constraint < 0) return;
    info->aConstraintUsage[constraint].argvIndex = ++argument;
    plan |= bit;
  };
  take(equal, kTileEqual);
  take(lower, kTileLower);
  take(upper, kTileUpper);
  // About ten entries a step on the demo's card.
  double rows = 10.0 * static_cast<double>(std::max<std::size_t>(card.step_count(), 1));
  // With 100 steps in 10 tiles the full walk is put at 1000 rows, an equality at 100 and a pair of
  // bounds at 250. The floor of 1 avoids dividing by zero on a card without tiles.
  if (equal >= 0) {
    rows /= static_cast<double>(std::max<std::size_t>(card.tile_count(), 1));
  } else {
    if (lower >= 0) rows /= 2;
    if (upper >= 0) rows /= 2;
  }
  // The walk goes up through the tiles, so a single ascending sort on tile needs no sorter. Any
  // other order is left to SQLite.
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == kMetadataTile && info->aOrderBy[0].desc == 0) {
    info->orderByConsumed = 1;
  }
  info->idxNum = plan;
  info->estimatedCost = rows;
  info->estimatedRows = static_cast<sqlite3_int64>(std::max(rows, 1.0));
  return SQLITE_OK;
}

int open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  auto* cursor = new MetadataCursor{};
  cursor->card = &table_of(vtab).run->card();
  *out = &cursor->base;
  return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* cursor) {
  delete &cursor_of(cursor);
  return SQLITE_OK;
}

// From step k of the current tile on, the first step with an entry: its
// first entry.
void settle(MetadataCursor& c) {
  // k is reset only on moving to another tile, so next can resume in the middle of one.
  for (; c.tile < c.tile_last; ++c.tile, c.k = 0) {
    for (; c.k < c.card->tile_step_count(c.tile); ++c.k) {
      c.step = c.card->step(c.tile, c.k);
      if (!c.step.metadata.empty()) {
        c.entry = 0;
        c.at = c.step.metadata.begin();
        return;
      }
    }
  }
  c.done = true;
}

// SQLite may run this again on an open cursor, so it sets the whole position anew.
int filter(sqlite3_vtab_cursor* cursor, int plan, const char*, int, sqlite3_value** argv) {
  MetadataCursor& c = cursor_of(cursor);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    TileRange tiles{.first = 0, .last = c.card->tile_count()};
    int argument = 0;
    // argument advances only for bits that are set, which keeps it in step with the numbering in
    // best_index.
    if ((plan & kTileEqual) != 0) narrow(tiles, TileOp::Equal, argv[argument++]);
    if ((plan & kTileLower) != 0) {
      narrow(tiles, (plan & kTileLowerStrict) != 0 ? TileOp::Above : TileOp::AtLeast, argv[argument++]);
    }
    if ((plan & kTileUpper) != 0) {
      narrow(tiles, (plan & kTileUpperStrict) != 0 ? TileOp::Below : TileOp::AtMost, argv[argument++]);
    }
    c.done = tiles.empty();
    c.tile = tiles.first;
    c.tile_last = tiles.last;
    c.k = 0;
    if (!c.done) settle(c);
    return SQLITE_OK;
  });
}

int next(sqlite3_vtab_cursor* cursor) {
  MetadataCursor& c = cursor_of(cursor);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    ++c.entry;
    ++c.at;
    // The finished step has to be passed before settle runs, or settle would stop at its first
    // entry again and the scan would never end.
    if (c.entry >= c.step.metadata.size()) {
      ++c.k;
      settle(c);
    }
    return SQLITE_OK;
  });
}

int eof(sqlite3_vtab_cursor* cursor) { return cursor_of(cursor).done ? 1 : 0; }

int column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int i) {
  MetadataCursor& c = cursor_of(cursor);
  return guarded(cursor->pVtab->zErrMsg, [&] {
    switch (i) {
      case kMetadataTile:
        sqlite3_result_int64(context, static_cast<sqlite3_int64>(c.tile));
        break;
      case kMetadataIndex:
        sqlite3_result_int64(context, c.step.local_index);
        break;
      case kMetadataName: {
        const std::string_view name = c.card->text((*c.at).name);
        result_text(context, name, SQLITE_STATIC);
        break;
      }
      case kMetadataValue: {
        const tarn_runtime::CardValue value = (*c.at).value;
        if (value.form() == tarn_runtime::CardValueForm::Text) {
          result_text(context, value.text(), SQLITE_STATIC);
        } else {
          // append_to adds to the end, so the previous number has to go first.
          c.value.clear();
          value.append_to(c.value);
          result_text(context, c.value, SQLITE_TRANSIENT);
        }
        break;
      }
      default:
        sqlite3_result_null(context);
        break;
    }
    return SQLITE_OK;
  });
}

// Step 3 with entry 2 gives 3 * 16777216 + 2 = 50331650. Rowids stay unique as long as a step has
// at most 2^24 entries; beyond that the entry's bits would run into the step's.
int rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* out) {
  const MetadataCursor& c = cursor_of(cursor);
  const std::size_t n = c.card->first_step(c.tile) + c.k;
  *out = static_cast<sqlite3_int64>(n << 24 | c.entry);
  return SQLITE_OK;
}

// There is no xUpdate, which makes the table read-only. Disconnect also serves as xDestroy, since
// there is no stored data to remove.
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

// SQLite keeps the module's address after registration, so this refers to a constant with static
// lifetime.
const sqlite3_module& metadata_module() noexcept { return kModule; }

}  // namespace tarn_sql::detail
