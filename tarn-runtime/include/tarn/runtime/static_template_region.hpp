// A block of tile work that the compiled model repeats (an encoder layer, for
// instance), named by the global phase range of each repetition. Static code
// generation plans one template per region and a record per instance:
//
//   tarn_runtime::StaticTemplateRegion layer{"encoder_layer", {{0, 2}, {2, 4}}};
//   auto plans = tarn_runtime::static_codegen::plan_static_templates(program, plans, patches, {layer}, cursor);
#pragma once

#include <string>
#include <vector>

#include "tarn/base/range.hpp"

namespace tarn_runtime {

struct StaticTemplateRegion {
  std::string name;  // the template's name, also used in error messages
  // One half-open range of global phase numbers per instance, in instance order.
  std::vector<tarn::IndexRange> phase_instances;
  friend bool operator==(const StaticTemplateRegion&, const StaticTemplateRegion&) = default;
};

}  // namespace tarn_runtime
