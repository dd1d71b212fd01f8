#include "option_checks.hpp"

#include <string>

namespace tarn_cli {

CLI::Validator not_negative() {
  return CLI::Validator(
      [](const std::string& text) {
        return text.starts_with('-') ? std::string("must not be negative") : std::string();
      },
      "");
}

}  // namespace tarn_cli
