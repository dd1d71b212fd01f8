#include "print_head.hpp"

#include <iostream>

namespace tarn_cli {

void print_head(std::string_view text, int lines) {
  std::size_t start = 0;
  for (int line = 0; line < lines && start < text.size(); ++line) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    std::cout << text.substr(start, end - start + 1);
    start = end + 1;
  }
  if (start < text.size()) std::cout << "...\n";
}

}  // namespace tarn_cli
