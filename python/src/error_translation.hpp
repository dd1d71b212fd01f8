// How a tarn::Error reaches Python: raised as the exception type of its kind,
// with its message as the text.
//
//   invalid input, out of range, unsupported version  ValueError
//   I/O                                               OSError, or the subclass of the
//                                                     system's reason when the message
//                                                     ends with it (FileNotFoundError
//                                                     for "No such file or directory",
//                                                     PermissionError, ...), errno set
//   unavailable (not in this build)                   NotImplementedError
#pragma once

#include <Python.h>

#include <string_view>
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

// The errno whose system text ends an I/O error's message ("...: could not
// open it: No such file or directory"), of those that OSError has a subclass
// for; 0 for any other message.
[[nodiscard]] int io_errno(std::string_view message) noexcept;

// Installs the translator for RaisedError; once, when the module loads.
void register_error_translator();

}  // namespace tarn_python
