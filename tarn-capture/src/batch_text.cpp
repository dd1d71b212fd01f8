// Cuts a capture's text into batches of whole lines: a range of a plain
// text read on its own thread, or the next piece of a stream.
#include "batch_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarn_capture::detail {
namespace {

// Bytes read at once while looking for a line's end past a range.
constexpr std::size_t kScanBytes = std::size_t{64} << 10;

}  // namespace

// The batch of range n: the lines that start in [n * B, (n + 1) * B).
tarn::Result<void> read_range(const RangeSource& source, std::uint64_t n, std::size_t batch_bytes, std::size_t max_line,
                              Batch& batch) {
  const std::uint64_t nominal_begin = n * batch_bytes;
  const std::uint64_t nominal_end = std::min<std::uint64_t>(source.size, nominal_begin + batch_bytes);
  std::uint64_t start = 0;
  if (n > 0) {
    // The first line start at or after nominal_begin: after the first "\n"
    // from nominal_begin - 1 on. One not found within a line's length lies
    // inside a line too long, which the range where it starts reports.
    std::array<char, 4096> scan{};
    std::uint64_t at = nominal_begin - 1;
    bool found = false;
    while (!found && at < source.size && at - (nominal_begin - 1) <= max_line) {
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(scan.size(), source.size - at));
      if (auto read = source.read(at, scan.data(), length); !read) return read;
      const void* newline = std::memchr(scan.data(), '\n', length);
      if (newline != nullptr) {
        start = at + static_cast<std::uint64_t>(static_cast<const char*>(newline) - scan.data()) + 1;
        found = true;
      }
      at += length;
    }
    if (!found || start >= nominal_end) return {};  // no line starts in this range
  }
  // The range's bytes, then on to the end of its last line.
  std::size_t size = static_cast<std::size_t>(nominal_end - start);
  batch.text.reserve(size + kScanBytes, kPadding);
  if (auto read = source.read(start, batch.text.data(), size); !read) return read;
  if (nominal_end == source.size) {
    batch.unterminated = size > 0 && batch.text.data()[size - 1] != '\n';
  } else if (batch.text.data()[size - 1] != '\n') {
    const void* last = ::memrchr(batch.text.data(), '\n', size);
    const std::size_t line_start =
        last == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(last) - batch.text.data()) + 1;
    for (;;) {
      const std::uint64_t at = start + size;
      if (at == source.size) {
        batch.unterminated = true;
        break;
      }
      if (size - line_start > max_line) {
        size = line_start;
        batch.too_long = true;
        break;
      }
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kScanBytes, source.size - at));
      batch.text.reserve(size + length, kPadding);
      if (auto read = source.read(at, batch.text.data() + size, length); !read) return read;
      const void* newline = std::memchr(batch.text.data() + size, '\n', length);
      if (newline != nullptr) {
        size = static_cast<std::size_t>(static_cast<const char*>(newline) - batch.text.data()) + 1;
        if (size - line_start - 1 > max_line) {
          size = line_start;
          batch.too_long = true;
        }
        break;
      }
      size += length;
    }
  }
  batch.text.set_size(size);
  batch.text.zero_padding();
  return {};
}

bool StreamSource::next(Batch& batch, std::size_t batch_bytes, std::size_t max_line) {
  if (done) return false;
  PaddedBytes& text = batch.text;
  text.reserve(std::max(batch_bytes, carry.size()), kPadding);
  std::memcpy(text.data(), carry.data(), carry.size());
  std::size_t size = carry.size();
  std::size_t searched = 0;  // no "\n" before this
  carry.clear();
  for (;;) {
    while (size < batch_bytes && !at_end) {
      auto got = file->read(text.data() + size, text.capacity() - kPadding - size);
      if (!got) {
        batch.read_error = got.error();
        done = true;
        return true;
      }
      if (*got == 0) at_end = true;
      size += *got;
    }
    const void* last = size == searched ? nullptr : ::memrchr(text.data() + searched, '\n', size - searched);
    if (last != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(last) - text.data()) + 1;
      carry.assign(text.data() + end, size - end);
      size = end;
      break;
    }
    if (at_end) {
      batch.unterminated = size > 0;
      break;
    }
    searched = size;
    if (size > max_line) {
      // Lines before this one were handed out already: it starts the batch.
      size = 0;
      batch.too_long = true;
      done = true;
      break;
    }
    batch_bytes = size + batch_bytes;  // one line longer than a batch: read on
    text.reserve(batch_bytes, kPadding);
  }
  if (at_end && carry.empty()) done = true;
  if (size == 0 && !batch.too_long) return false;
  text.set_size(size);
  text.zero_padding();
  return true;
}

}  // namespace tarn_capture::detail
