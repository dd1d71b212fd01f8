// Identifiers of tensors and operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarn_compiler {

// The number of a tensor. Equal numbers are equal identifiers; hashing
// feeds the number alone, as an unsigned 64-bit value, to the hasher.
struct TensorId {
  std::size_t value{};
  friend bool operator==(const TensorId&, const TensorId&) = default;
  friend auto operator<=>(const TensorId&, const TensorId&) = default;
};

// The number of an operation of the model.
struct OpId {
  std::size_t value{};
  friend bool operator==(const OpId&, const OpId&) = default;
};

}  // namespace tarn_compiler

template <>
struct std::hash<tarn_compiler::TensorId> {
  std::size_t operator()(const tarn_compiler::TensorId& id) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.value));
  }
};
