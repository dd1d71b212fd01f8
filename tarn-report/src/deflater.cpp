#include "deflater.hpp"

#include <isa-l/igzip_lib.h>

#include "tarn/base/error.hpp"

namespace tarn_report::detail {

std::string_view Deflater::compress(std::string_view input) {
  // A protobuf message stays below 2 GiB; isa-l counts in 32 bits.
  if (input.size() > 0x7FFF'FFFFu) tarn::internal_error("a trace packet of 2 GiB or more cannot be deflated");
  // Incompressible input goes out in stored blocks of at most 64 KiB,
  // five bytes of header each; the zlib header and trailer add six.
  const std::size_t bound = input.size() + (input.size() / 65535 + 1) * 5 + 64;
  if (bound > output_size_) {
    output_ = std::make_unique<std::uint8_t[]>(bound);
    output_size_ = bound;
  }
  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  // isa-l does not write through next_in; its interface is not const.
  stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<std::uint32_t>(input.size());
  stream.next_out = output_.get();
  stream.avail_out = static_cast<std::uint32_t>(output_size_);
  stream.level = 0;
  stream.gzip_flag = IGZIP_ZLIB;
  stream.end_of_stream = 1;
  stream.flush = NO_FLUSH;
  if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) {
    tarn::internal_error("the trace's packets could not be deflated into their bound");
  }
  return {reinterpret_cast<const char*>(output_.get()), stream.total_out};
}

}  // namespace tarn_report::detail
