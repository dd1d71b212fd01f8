// A capture exported as an SQLite file: the tables `tarn sql` reads, as
// real tables, for a dashboard, another language or the sqlite3 shell.
//
//   auto written = tarn_sql::export_capture(run, "run.sqlite");
//   if (!written) std::cerr << written.error().message() << '\n';
//
// The report tables (summary, tiles, syncs, critical_path, gating_kernels,
// card_tiles, memory_regions, opportunities, opportunity_tiles) are tables of their declared columns and
// types. The steps and their metadata are stored as the card holds them,
// so that a step costs a row of integers: each step's tile, local index,
// form, patch, start and cycles (step_rows), the forms and what they share
// (step_forms, step_keys), the card's texts (step_texts), and the
// metadata's words (step_shapes, step_prototypes, step_patches). The views
// `steps` and `metadata` give them back with the very columns and values
// of `tarn sql`'s tables. Indexes: on tile, kernel and (phase, epoch)
// wherever a table has those columns, and the storage's own (docs/sql.md).
//
// The file appears only when complete: it is written under a temporary
// name in the target's folder (tarn_io::temporary_name) and renamed into
// place; a failed export leaves nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tarn/base/error.hpp"
#include "tarn/sql/capture_run.hpp"

namespace tarn_sql {

struct ExportSummary {
  std::uint64_t bytes{};  // of the file
  std::uint64_t steps{};
  std::uint64_t report_rows{};  // of the report tables together
};

// Makes every analysis behind the report tables (run's). Fails with kind
// Io ("could not write {target}: {reason}") when the file cannot be made,
// written or renamed, and with an analysis's own error.
[[nodiscard]] tarn::Result<ExportSummary> export_capture(CaptureRun& run, const std::filesystem::path& target);

// The statements that make an export's storage of the steps and metadata,
// its indexes and the views over it, in order, as the file's schema holds
// them (for the schema document; the report tables' follow their
// declarations).
[[nodiscard]] std::string export_storage_sql();

}  // namespace tarn_sql
