// GoogleTest printers for the records that tests compare whole (profile
// steps and reports, memory profiles, static code generation plans and
// runs), so that a failing EXPECT_EQ shows named fields instead of bytes.
// GoogleTest finds them by argument-dependent lookup; every test that
// compares such a record includes this header (the matchers do).
//
//   EXPECT_EQ(planned, expected);  // prints "StaticTemplatePlans{plans: [...], cursor: 0x53000}"
#pragma once

#include <iosfwd>

#include "tarn/base/range.hpp"
#include "tarn/package/memory_profile.hpp"
#include "tarn/package/profile_report.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/static_codegen/runs.hpp"
#include "tarn/runtime/static_codegen/templates.hpp"

namespace tarn {
void PrintTo(const AddressRange& range, std::ostream* out);
void PrintTo(const IndexRange& range, std::ostream* out);
}  // namespace tarn

namespace tarn_package {
void PrintTo(const ProfileMetadata& entry, std::ostream* out);
void PrintTo(const ProfileStep& step, std::ostream* out);
void PrintTo(const CycleSample& sample, std::ostream* out);
void PrintTo(const TileProfile& tile, std::ostream* out);
void PrintTo(const ProfileReport& report, std::ostream* out);
}  // namespace tarn_package

namespace tarn_package::memory_profile {
void PrintTo(const MemoryRegion& region, std::ostream* out);
void PrintTo(const TileMemory& tile, std::ostream* out);
void PrintTo(const MemoryProfile& profile, std::ostream* out);
}  // namespace tarn_package::memory_profile

namespace tarn_runtime {
void PrintTo(const ProfileTileLayout& tile, std::ostream* out);
void PrintTo(const ProfileLayout& layout, std::ostream* out);
void PrintTo(const ProfileBoundary& boundary, std::ostream* out);
void PrintTo(const ProfileSteps& steps, std::ostream* out);
}  // namespace tarn_runtime

namespace tarn_runtime::static_codegen {
void PrintTo(const StaticPlanPatch& patch, std::ostream* out);
void PrintTo(const StaticTemplateRecordWord& word, std::ostream* out);
void PrintTo(const StaticTemplateStep& step, std::ostream* out);
void PrintTo(const StaticTemplatePlan& plan, std::ostream* out);
void PrintTo(const StaticTemplatePlans& plans, std::ostream* out);
void PrintTo(const ExchangeComputeRun& run, std::ostream* out);
void PrintTo(const ExchangeComputeRuns& runs, std::ostream* out);
}  // namespace tarn_runtime::static_codegen
