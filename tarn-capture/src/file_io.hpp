// Files in, plain or compressed by name (".gz": gzip, ".zst": zstd), read
// in pieces into the caller's buffers: nothing maps a file, so one cut
// short while it is read gives an error, never a signal. Outputs go through
// tarn_io::OutputFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/base/error.hpp"

namespace tarn_capture::detail {

enum class Compression { None, Gzip, Zstd };

[[nodiscard]] Compression compression_of(const std::filesystem::path& path);

// A growable heap buffer of text followed by `padding` spare bytes that the
// parser may read past the end.
class PaddedBytes {
 public:
  PaddedBytes() = default;
  PaddedBytes(PaddedBytes&& other) noexcept { swap(other); }
  PaddedBytes& operator=(PaddedBytes&& other) noexcept {
    PaddedBytes(std::move(other)).swap(*this);
    return *this;
  }
  PaddedBytes(const PaddedBytes&) = delete;
  PaddedBytes& operator=(const PaddedBytes&) = delete;
  ~PaddedBytes();

  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] char* data() noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }

  // Grows the buffer to hold at least `size` bytes plus the padding,
  // keeping its content.
  void reserve(std::size_t size, std::size_t padding);
  void set_size(std::size_t size) noexcept { size_ = size; }
  // Zeroes the bytes after the content, so that what the parser reads past
  // the end is the same whatever the buffer held before.
  void zero_padding() noexcept {
    if (data_ != nullptr) std::memset(data_ + size_, 0, padding_);
  }

 private:
  void swap(PaddedBytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(padding_, other.padding_);
  }
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t padding_ = 0;
};

// A file open for reading. A plain one is read at any offset (read_at), so
// that threads read their own ranges side by side; any file is read front
// to back, decompressed by its name (read).
class InputFile {
 public:
  // "{file}: could not open it: {reason}" (kind Io).
  [[nodiscard]] static tarn::Result<InputFile> open(const std::filesystem::path& path);

  InputFile(InputFile&&) noexcept;
  InputFile& operator=(InputFile&&) noexcept;
  ~InputFile();

  [[nodiscard]] Compression compression() const noexcept;
  // The file's length when opened (of a plain file, its text's length).
  [[nodiscard]] std::uint64_t size() const noexcept;
  [[nodiscard]] const std::string& name() const noexcept;
  // Whether it is a regular file, which read_at can read; anything else
  // (a pipe, a device) is read front to back.
  [[nodiscard]] bool regular() const noexcept;

  // Fills `out` with the plain file's bytes from `offset`, fewer only where
  // the file's length at open ends them; a file that ends sooner (cut
  // short while it is read) fails with kind Io. Safe on several threads.
  [[nodiscard]] tarn::Result<void> read_at(std::uint64_t offset, char* out, std::size_t size) const;

  // The next bytes of the text, decompressed: up to `size` into `out`, 0
  // once the text ends. Fails naming the file and the compressed byte:
  // "{file}: byte {n}: expected zstd data, found corrupt data (...)", or
  // "expected more gzip data, found the end of the file".
  [[nodiscard]] tarn::Result<std::size_t> read(char* out, std::size_t size);

  struct State;

 private:
  explicit InputFile(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Reads the whole of `path`, decompressed when its name says so, into a
// padded buffer. Documents over 4 GiB fail with kind OutOfRange.
[[nodiscard]] tarn::Result<PaddedBytes> read_whole_file(const std::filesystem::path& path, std::size_t padding);

// The rest of `file` read front to back, after `start` (bytes already read
// from it), as read_whole_file gives it.
[[nodiscard]] tarn::Result<PaddedBytes> read_rest(InputFile& file, std::string_view start, std::size_t padding);

// The bytes of `path` as they are, whatever its name.
[[nodiscard]] tarn::Result<std::vector<std::uint8_t>> read_raw_file(const std::filesystem::path& path);

}  // namespace tarn_capture::detail
