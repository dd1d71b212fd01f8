// The threads that the card-scale work runs on: tarn-base's runner, under
// the names the runtime's sources use.
#pragma once

#include "tarn/base/ordered_run.hpp"

namespace tarn_runtime::detail {

using tarn::run_on_threads;
using tarn::worker_count;

}  // namespace tarn_runtime::detail
