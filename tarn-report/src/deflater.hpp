// Deflating the binary trace's chunks of packets into zlib streams, which
// is what a reader of compressed packets inflates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tarn_report::detail {

// ISA-L's level 0 (matches found through a small hash, ISA-L's built-in
// Huffman codes): on interleaved packets its output is about 15% larger
// than level 1's for about 5% less time writing the trace; a card's trace
// is small either way.
class Deflater {
 public:
  // `input` deflated (zlib header, deflate data, Adler-32), in a buffer
  // that the next call reuses.
  [[nodiscard]] std::string_view compress(std::string_view input);

 private:
  std::unique_ptr<std::uint8_t[]> output_;
  std::size_t output_size_ = 0;
};

}  // namespace tarn_report::detail
