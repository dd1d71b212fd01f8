#include "tarn/report/attribution.hpp"

namespace tarn_report {}  // namespace tarn_report
