#include "TempFolder.h"

#include <system_error>

#include "image/Te.h"

namespace testsupport {

TempFolder::TempFolder(const std::string& prefix) : path_(image::MakeTemporaryFolder(prefix)) {}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempPath(const std::string& name) {
  static const TempFolder folder("tests");
  return folder / name;
}

}  // namespace testsupport
