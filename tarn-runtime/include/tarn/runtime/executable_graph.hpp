// The runtime's view of a compiled program together with the data that the
// host sees.
#pragma once

#include <cstdint>
#include <vector>

#include "tarn/compiler/schedule.hpp"
#include "tarn/package/binding.hpp"

namespace tarn_runtime {

// Words loaded into tile memory before the program runs; carried, not read.
struct InitialBuffer {
  std::uint16_t tile{};
  std::uint32_t address{};
  std::vector<std::uint32_t> words;  // in address order
  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

struct ExecutableGraph {
  tarn_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  std::vector<tarn_package::Binding> outputs;
  std::vector<tarn_package::Binding> host_inputs;
  std::vector<tarn_package::Binding> host_outputs;
  friend bool operator==(const ExecutableGraph&, const ExecutableGraph&) = default;
};

}  // namespace tarn_runtime
