// The section "What would help most" of index.html (report_page.hpp): the
// opportunities' top rows, the steps' and the straggling tiles', each
// table cut at `max_rows` with a note of how many more its CSV holds.
#pragma once

#include <cstddef>
#include <string_view>

#include "html_page.hpp"
#include "tarn/report/opportunity_tables.hpp"

namespace tarn_report::detail {

// `steps_csv` and `tiles_csv` name the files that hold every row, where
// the page links them (empty otherwise).
void opportunity_section(Html& html, const table::OpportunityRows& rows, std::size_t max_rows,
                         std::string_view steps_csv, std::string_view tiles_csv);

}  // namespace tarn_report::detail
