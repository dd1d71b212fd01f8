// The allocator memory profile as JSON, every field of every region:
//
//   {"memory_base":311296,"memory_size":638976,"tiles":[
//     {"logical_tile":0,"physical_tile":0,"regions":[
//       {"address":655360,"size":4096,"category":"home","name":"left",
//        "tensor":3,"live_from":0,"live_until":18446744073709551615}]}, ...]}
//
// Numbers are written exactly (64-bit values included); a region without a
// tensor has "tensor":null. Written as it is produced.
#pragma once

#include <iosfwd>

#include "tarn/base/error.hpp"
#include "tarn/package/memory_profile.hpp"

namespace tarn_report {

// Fails only when the stream does not take the output.
[[nodiscard]] tarn::Result<void> write_memory_json(const tarn_package::memory_profile::MemoryProfile& profile,
                                                   std::ostream& out);

}  // namespace tarn_report
