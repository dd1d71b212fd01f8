#include "make_folder.hpp"

#include <system_error>

namespace tarn_cli {

tarn::Result<void> make_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return tarn::fail(tarn::ErrorKind::Io, "could not create " + folder.string() + ": " + error.message());
  return {};
}

}  // namespace tarn_cli
