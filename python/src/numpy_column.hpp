// A column built in C++ handed to NumPy without a copy: the array's base
// owns the buffer, so the array outlives whatever built it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "capture_tables.hpp"

namespace tarn_python {

template <class T>
pybind11::array numpy_column(Column<T>&& column) {
  pybind11::capsule owner(column.data.get(), [](void* data) { delete[] static_cast<T*>(data); });
  T* data = column.data.release();
  return pybind11::array_t<T>({column.size}, {sizeof(T)}, data, owner);
}

}  // namespace tarn_python
