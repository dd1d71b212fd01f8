#include "tarn/runtime/host_transfer.hpp"

#include "tarn/base/checked.hpp"

namespace tarn_runtime {

tarn::Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers) {
  if (transfers == 0) return 0u;
  const auto doubled = tarn::checked_mul(transfers, 2u);
  if (!doubled) return tarn::fail(tarn::ErrorKind::OutOfRange, "host phase count overflow");
  // Cannot fail: the doubling of a nonzero count is at least 2.
  return tarn::value_or_internal(tarn::checked_sub(*doubled, 1u), "host phase count underflow");
}

}  // namespace tarn_runtime
