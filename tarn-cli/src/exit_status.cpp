#include "exit_status.hpp"

#include <iostream>

namespace tarn_cli {

// A kind added later must choose here (no default).
int exit_status(tarn::ErrorKind kind) {
  switch (kind) {
    case tarn::ErrorKind::InvalidInput:
    case tarn::ErrorKind::OutOfRange:
    case tarn::ErrorKind::Io:
    case tarn::ErrorKind::UnsupportedVersion:
    case tarn::ErrorKind::Unavailable:
      return kExitFailure;
  }
  return kExitFailure;
}

int failed(const tarn::Error& error) {
  std::cerr << "tarn: " << error.message() << '\n';
  return exit_status(error.kind());
}

}  // namespace tarn_cli
