#include "error_translation.hpp"

#include <pybind11/pybind11.h>

#include <exception>

namespace tarn_python {

PyObject* exception_type(tarn::ErrorKind kind) noexcept {
  switch (kind) {
    case tarn::ErrorKind::InvalidInput:
    case tarn::ErrorKind::OutOfRange:
    case tarn::ErrorKind::UnsupportedVersion:
      return PyExc_ValueError;
    case tarn::ErrorKind::Io:
      return PyExc_OSError;
    case tarn::ErrorKind::Unavailable:
      return PyExc_NotImplementedError;
  }
  return PyExc_ValueError;
}

void register_error_translator() {
  pybind11::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const RaisedError& raised_error) {
      PyErr_SetString(exception_type(raised_error.error.kind()), raised_error.error.message().c_str());
    }
  });
}

}  // namespace tarn_python
