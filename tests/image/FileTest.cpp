// ReadFile / WriteFile: round trip, errors naming the path and the OS reason, the read bound,
// no debris, permissions kept or taken from the umask, and outputs that are not regular files
// left alone.
#include <sys/stat.h>

#include <filesystem>

#include "Fixture.h"

namespace {

using namespace image_test;
namespace fs = std::filesystem;

using FileTest = TempDirTest;

// Writes and reads real files in a fresh directory per test and compares bytes, error text, mode
// bits and directory entries. Failures are expected as FormatError, matched by a part of the
// message. Three tests count the entries of dir_, so a temporary file left beside an output shows
// up as one too many.
TEST_F(FileTest, RoundTripsAndLeavesNoTemporaryFile) {
  const std::string path = (dir_ / "out.bin").string();
  const std::vector<uint8_t> bytes = {1, 2, 3, 0, 255};
  image::WriteFile(path, bytes);
  EXPECT_EQ(image::ReadFile(path), bytes);
  image::WriteFile(path, {9});  // replaces
  EXPECT_EQ(image::ReadFile(path), std::vector<uint8_t>{9});
  // An empty vector replaces the old contents with a zero-length file, which reads back as empty
  // rather than as an error.
  image::WriteFile(path, {});
  EXPECT_TRUE(image::ReadFile(path).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, ReadErrorsNameThePathAndReason) {
  const std::string missing = (dir_ / "missing.elf").string();
  ExpectFormatError([&] { image::ReadFile(missing); }, missing);
  ExpectFormatError([&] { image::ReadFile(missing); }, "No such file or directory");
  ExpectFormatError([&] { image::ReadFile(dir_.string()); }, "cannot read a directory");
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExpectFormatError([&] { image::ReadFile(fifo); }, "cannot read a FIFO");  // without waiting
}

TEST_F(FileTest, ReadsAtMostItsLimit) {
  const std::string path = (dir_ / "four").string();
  image::WriteFile(path, {1, 2, 3, 4});
  // The limit is inclusive: four bytes pass with a limit of 4 and fail with 3.
  EXPECT_EQ(image::ReadFile(path, 4).size(), 4u);
  ExpectFormatError([&] { image::ReadFile(path, 3); },
                    path + ": the file is larger than the 3 bytes read here");
  // An endless device is refused for what it is, before a byte is read.
  ExpectFormatError([&] { image::ReadFile("/dev/zero"); }, "/dev/zero: cannot read a device node");
}

TEST_F(FileTest, AReplacedOutputKeepsItsPermissionsAndANewOneTakesTheUmask) {
  const std::string kept = (dir_ / "kept").string();
  image::WriteFile(kept, {1});
  // 0751 has execute bits, which a file created with 0666 less the umask cannot have, so finding
  // it after the second write shows the mode was carried over.
  ASSERT_EQ(::chmod(kept.c_str(), 0751), 0);
  image::WriteFile(kept, {2});
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // The umask belongs to the whole process, so it is put back right after the write, before an
  // ASSERT can leave the test. 0666 with the bits of 027 cleared is 0640.
  const mode_t before = ::umask(027);
  image::WriteFile((dir_ / "new").string(), {3});
  ::umask(before);
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(FileTest, FailedWriteLeavesNoOutput) {
  const std::string path = (dir_ / "no-such-dir" / "out.te").string();
  ExpectFormatError([&] { image::WriteFile(path, {1, 2, 3}); }, path);
  ExpectFormatError([&] { image::WriteFile(path, {1, 2, 3}); }, "No such file or directory");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTest, AnOutputThatIsNotARegularFileIsRefusedAndKept) {
  const fs::path regular = dir_ / "regular";
  image::WriteFile(regular.string(), {7});
  struct Case {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& regular);
    const char* fault;
    fs::file_type kept;
  };
  const Case cases[] = {
      {"directory", [](const fs::path& at, const fs::path&) { fs::create_directories(at / "in"); },
       "the output is a directory", fs::file_type::directory},
      {"fifo",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "the output exists and is a FIFO", fs::file_type::fifo},
      {"link", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); },
       "the output exists and is a symbolic link", fs::file_type::symlink},
      {"dangling", [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere", at); },
       "the output exists and is a symbolic link", fs::file_type::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir_ / c.name;
    c.make(at, regular);
    ExpectFormatError([&] { image::CheckOutputPath(at.string()); }, c.fault);
    ExpectFormatError([&] { image::WriteFile(at.string(), {1}); }, at.string() + ": " + c.fault);
    // symlink_status looks at the link itself; status would follow it and report the target's
    // type.
    EXPECT_EQ(fs::symlink_status(at).type(), c.kept);
  }
  // The link case pointed here, so the 7 shows that nothing was written through the link.
  EXPECT_EQ(image::ReadFile(regular.string()), std::vector<uint8_t>{7});
  // The regular file plus one entry for each of the four cases makes 5.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 5);  // no debris
  // An existing regular file and a path that does not exist yet both pass; a throw would fail the
  // test.
  image::CheckOutputPath(regular.string());
  image::CheckOutputPath((dir_ / "new").string());
}

}  // namespace
