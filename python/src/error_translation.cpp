#include "error_translation.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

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

int io_errno(std::string_view message) noexcept {
  // The library ends an I/O error with the system's own text for errno.
  for (const int code : {ENOENT, EACCES, EPERM, EISDIR, ENOTDIR}) {
    try {
      const std::string text = ": " + std::system_category().message(code);
      if (message.ends_with(text)) return code;
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

namespace {

// OSError's constructor picks the subclass of an errno given with a
// reason; the message stays the library's whole text, as args[0], with
// errno set for callers that test it.
void set_io_error(const std::string& message) {
  const int code = io_errno(message);
  PyObject* type = PyExc_OSError;
  switch (code) {
    case ENOENT:
      type = PyExc_FileNotFoundError;
      break;
    case EACCES:
    case EPERM:
      type = PyExc_PermissionError;
      break;
    case EISDIR:
      type = PyExc_IsADirectoryError;
      break;
    case ENOTDIR:
      type = PyExc_NotADirectoryError;
      break;
    default:
      break;
  }
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;  // that call's own exception is set
  PyObject* error = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  if (error == nullptr) return;
  if (code != 0) {
    PyObject* number = PyLong_FromLong(code);
    if (number == nullptr || PyObject_SetAttrString(error, "errno", number) != 0) {
      Py_XDECREF(number);
      Py_DECREF(error);
      return;
    }
    Py_DECREF(number);
  }
  PyErr_SetObject(type, error);
  Py_DECREF(error);
}

}  // namespace

void register_error_translator() {
  pybind11::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const RaisedError& raised_error) {
      const tarn::Error& error = raised_error.error;
      if (error.kind() == tarn::ErrorKind::Io) {
        set_io_error(error.message());
      } else {
        PyErr_SetString(exception_type(error.kind()), error.message().c_str());
      }
    }
  });
}

}  // namespace tarn_python
