// A capture's text cut into batches of whole lines: a plain text by range,
// anything else front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "file_io.hpp"
#include "line_batch.hpp"
#include "tarn/base/error.hpp"

namespace tarn_capture::detail {

// A plain text read at any offset: a file, or a text in memory.
struct RangeSource {
  const InputFile* file;
  std::string_view memory;
  std::uint64_t size;

  [[nodiscard]] tarn::Result<void> read(std::uint64_t offset, char* out, std::size_t length) const {
    if (file != nullptr) return file->read_at(offset, out, length);
    std::memcpy(out, memory.data() + offset, length);
    return {};
  }
};

// The batch of range n: the lines that start in [n * B, (n + 1) * B).
tarn::Result<void> read_range(const RangeSource& source, std::uint64_t n, std::size_t batch_bytes, std::size_t max_line,
                              Batch& batch);

// A text read front to back (decompressed): each claim takes the lines
// that follow, keeping the part of a line that the last read cut.
struct StreamSource {
  InputFile* file;
  std::string carry;
  bool at_end = false;
  bool done = false;

  // The next batch into `batch`; false once the text is used up.
  bool next(Batch& batch, std::size_t batch_bytes, std::size_t max_line);
};

}  // namespace tarn_capture::detail
