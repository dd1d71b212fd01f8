// The growing byte buffer the binary trace's packets are written into:
// room is asked for first and written through a raw pointer, so that a
// field costs no bounds check of its own. Inline, as every packet goes
// through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "protobuf_writer.hpp"

namespace tarn_report::detail {

// Bytes written through a raw pointer into room asked for beforehand:
// never zero-filled, since every byte of the room asked for is written
// before it is committed.
class ByteBuffer {
 public:
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  void clear() { size_ = 0; }

  // Where the next `bytes` bytes go; commit() says how far they reached.
  std::uint8_t* room(std::size_t bytes) {
    if (bytes > capacity_ - size_) grow(size_ + bytes);
    return data_.get() + size_;
  }
  void commit(const std::uint8_t* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void append(std::string_view bytes) {
    RawWriter out{room(bytes.size())};
    out.raw(bytes);
    commit(out.at);
  }

 private:
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max({needed, 2 * capacity_, std::size_t{4096}});
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tarn_report::detail
