// Random tile programs for the static code generation fuzzer.
//
// Programs are built from a repeated block (with per-instance changes of
// activity, operands, kernels, command counts and phase kinds) between
// random steps, so that most inputs reach deep into the planners; plan
// addresses, patches and the cursor are mostly sound and sometimes not.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include "tarn/runtime/testing/static_codegen_reference.hpp"

namespace tarn_fuzz::static_codegen {

[[nodiscard]] tarn_runtime::static_codegen::reference::Inputs make_inputs(FuzzedDataProvider& in);

}  // namespace tarn_fuzz::static_codegen
