// Whole files in, plain or compressed by name (".gz": gzip, ".zst": zstd).
// Outputs go through tarn_io::OutputFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// A file's uncompressed bytes followed by `padding` spare bytes that the
// parser may read past the end (zeroed). The bytes are either the file's
// pages mapped from the page cache (a plain file, read in place) or a heap
// buffer (decompressed text, or a file that cannot be mapped).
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
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
  [[nodiscard]] bool mapped() const noexcept { return mapped_ != 0; }

  // The first `size` bytes of the open file `fd` mapped read-only, followed
  // by at least `padding` zero bytes; false (and nothing held) when the
  // file cannot be mapped.
  [[nodiscard]] bool map(int fd, std::size_t size, std::size_t padding) noexcept;

  // Grows the heap buffer to hold at least `size` bytes plus the padding.
  void reserve(std::size_t size, std::size_t padding);
  [[nodiscard]] char* data() noexcept { return data_; }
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
    std::swap(mapped_, other.mapped_);
  }
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t padding_ = 0;
  std::size_t mapped_ = 0;  // bytes of the mapping, 0 for a heap buffer
};

// Reads the whole of `path`, decompressed when its name says so; a plain
// regular file is mapped rather than copied. Failures
// name the file: "{file}: could not open it: {reason}", "{file}: byte {n}:
// expected more zstd data, found the end of the file", ...
[[nodiscard]] tarn::Result<PaddedBytes> read_whole_file(const std::filesystem::path& path, std::size_t padding);

// The bytes of `path` as they are, whatever its name.
[[nodiscard]] tarn::Result<std::vector<std::uint8_t>> read_raw_file(const std::filesystem::path& path);

}  // namespace tarn_capture::detail
