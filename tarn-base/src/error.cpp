#include "tarn/base/error.hpp"

namespace tarn {

void internal_error(std::string_view fault) { throw InternalError("internal error: " + std::string(fault)); }

}  // namespace tarn
