#include "tarn/base/error.hpp"

namespace tarn {

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return "invalid input";
    case ErrorKind::OutOfRange:
      return "out of range";
    case ErrorKind::Io:
      return "I/O";
    case ErrorKind::UnsupportedVersion:
      return "unsupported version";
    case ErrorKind::Unavailable:
      return "unavailable";
  }
  return "invalid input";
}

void internal_error(std::string_view fault) { throw InternalError("internal error: " + std::string(fault)); }

}  // namespace tarn
