// The file-to-file packaging steps: an output that is an input under another name is refused,
// and insert's warnings come before the output is written.
#include <filesystem>

#include "FirmwareFixture.h"
#include "image/Package.h"

namespace {

using namespace image_test;
namespace fs = std::filesystem;

using Package = FixtureTeFileTest;

// The same file is refused by what it is, not by how it is spelt.
TEST_F(Package, RefusesAnOutputThatIsTheInputUnderAnotherName) {
  fs::create_hard_link(te_, dir_ / "hard.te");
  fs::create_symlink(te_, dir_ / "soft.te");
  const std::string spellings[] = {(dir_ / "." / "m.te").string(), (dir_ / "hard.te").string(),
                                   (dir_ / "soft.te").string()};
  for (const std::string& output : spellings) {
    SCOPED_TRACE(output);
    ExpectFormatError([&] { image::RefuseSameFile(te_, output); },
                      output + ": the output is the input file");
  }
  image::RefuseSameFile(te_, (dir_ / "other.te").string());  // not there yet: another file
  ExpectFormatError([&] { image::RebaseTeFile(te_, 0x100000, (dir_ / "hard.te").string()); },
                    "the output is the input file");
  EXPECT_EQ(image::ReadFile(te_), FixtureTe().Bytes());
}

TEST_F(Package, InsertWarnsOfAcceptedDamageBeforeWriting) {
  std::vector<uint8_t> damaged = CompressedImage();
  damaged.pop_back();  // the last volume now runs past the end
  const std::string in = (dir_ / "damaged.fd").string(), out = (dir_ / "new.fd").string();
  image::WriteFile(in, damaged);
  std::vector<std::string> warnings;
  const image::InsertResult result =
      image::InsertPeimFiles(in, {te_}, {true}, out, [&](const std::string& damage) {
        EXPECT_FALSE(fs::exists(out));
        warnings.push_back(damage);
      });
  // The fixture's two volumes are 0x8000 and 0x1000 bytes; one byte is cut off.
  const std::string damage =
      "volume at image offset 0x8000: length 0x1000 runs past the end of the 0x8FFF-byte image";
  EXPECT_EQ(warnings, std::vector<std::string>{damage});
  EXPECT_EQ(image::ReadFile(out), result.image);
  try {
    image::InsertPeimFiles(in, {te_}, {}, out + "2", [](const std::string&) {});
    ADD_FAILURE() << "damage not refused";
  } catch (const image::FormatError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind(in + ": " + damage, 0), 0u) << message;
    const std::string accept = "; --accept-damage inserts all the same, with a warning";
    EXPECT_EQ(message.substr(message.size() - accept.size()), accept) << message;
  }
  EXPECT_FALSE(fs::exists(out + "2"));
}

}  // namespace
