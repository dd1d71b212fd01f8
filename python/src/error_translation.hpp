// How a tarn::Error reaches Python: raised as the exception type of its kind,
// with its message as the text.
//
//   invalid input, out of range, unsupported version  ValueError
//   I/O                                               OSError
//   unavailable (not in this build)                   NotImplementedError
#pragma once

#include <Python.h>

#include <utility>

#include "tarn/base/error.hpp"

namespace tarn_python {

// What the module throws to raise `error`; the translator that
// register_error_translator() installs turns it into the Python exception.
struct RaisedError {
  tarn::Error error;
};

[[noreturn]] inline void raise(tarn::Error error) { throw RaisedError{std::move(error)}; }

// The Python exception type of `kind` (a borrowed reference).
[[nodiscard]] PyObject* exception_type(tarn::ErrorKind kind) noexcept;

// Installs the translator for RaisedError; once, when the module loads.
void register_error_translator();

}  // namespace tarn_python
