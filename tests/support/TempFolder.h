// Temporary files of a test: only inside folders made with mkdtemp in the temporary folder
// ($TMPDIR, else /tmp) and removed, with what is in them, at the end.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A folder of its own while the object lives. A TMPDIR where none can be made throws
// image::FormatError naming it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A path named `name` in the test process's own folder, made on first use and removed when
// the process exits.
std::filesystem::path TempPath(const std::string& name);

}  // namespace testsupport
