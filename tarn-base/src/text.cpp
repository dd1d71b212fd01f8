#include "tarn/base/text.hpp"

namespace tarn::text {

void append_hex(std::string& out, std::uint64_t value) {
  char buffer[20];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  out.append(buffer, result.ptr);
}

std::string hex_address(std::uint64_t value) {
  std::string out = "0x";
  append_hex(out, value);
  return out;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto piece : pieces) out.append(piece);
  return out;
}

}  // namespace tarn::text
