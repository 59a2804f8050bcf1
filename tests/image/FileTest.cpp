// ReadFile / WriteFile: round trip, errors naming the path and the OS reason, no debris.
#include <filesystem>

#include "Fixture.h"

namespace {

using namespace image_test;
namespace fs = std::filesystem;

using FileTest = TempDirTest;

TEST_F(FileTest, RoundTripsAndLeavesNoTemporaryFile) {
  const std::string path = (dir_ / "out.bin").string();
  const std::vector<uint8_t> bytes = {1, 2, 3, 0, 255};
  image::WriteFile(path, bytes);
  EXPECT_EQ(image::ReadFile(path), bytes);
  image::WriteFile(path, {9});  // replaces
  EXPECT_EQ(image::ReadFile(path), std::vector<uint8_t>{9});
  image::WriteFile(path, {});
  EXPECT_TRUE(image::ReadFile(path).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, ReadErrorsNameThePathAndReason) {
  const std::string missing = (dir_ / "missing.elf").string();
  ExpectFormatError([&] { image::ReadFile(missing); }, missing);
  ExpectFormatError([&] { image::ReadFile(missing); }, "No such file or directory");
  ExpectFormatError([&] { image::ReadFile(dir_.string()); }, "not a regular file");
}

TEST_F(FileTest, FailedWriteLeavesNoOutput) {
  const std::string path = (dir_ / "no-such-dir" / "out.te").string();
  ExpectFormatError([&] { image::WriteFile(path, {1, 2, 3}); }, path);
  ExpectFormatError([&] { image::WriteFile(path, {1, 2, 3}); }, "No such file or directory");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTest, WriteOverADirectoryFailsAndKeepsIt) {
  const fs::path target = dir_ / "taken";
  fs::create_directories(target / "inside");
  ExpectFormatError([&] { image::WriteFile(target.string(), {1}); }, target.string());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
