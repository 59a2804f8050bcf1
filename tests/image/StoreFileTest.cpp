// Variable stores in files: --hex data read or refused by position, and a variable set into a
// copy of a store, its output and its texts checked before the store is read.
#include <filesystem>

#include "Fixture.h"
#include "VariableStoreFixture.h"
#include "image/StoreFile.h"

namespace {

using namespace image_test;
using namespace storefixture;
namespace fs = std::filesystem;

TEST(StoreFile, ReadsHexDataOrNamesTheFault) {
  EXPECT_EQ(image::ParseHexData("0a0B"), (std::vector<uint8_t>{0x0A, 0x0B}));
  ExpectFormatError([] { image::ParseHexData("012"); }, "--hex: an odd number of hex digits");
  ExpectFormatError([] { image::ParseHexData("0g"); }, "--hex: not a hex digit at position 1");
}

class StoreFileSet : public TempDirTest {
 protected:
  image::VariableSetting Setting(const std::string& guid) {
    image::VariableSetting setting;
    setting.variable.name = "Setup";
    setting.variable.attributes = 0x07;
    setting.guid = guid;
    setting.hex = "0102";
    return setting;
  }
};

TEST_F(StoreFileSet, WritesACopyWithTheVariableSet) {
  const std::string in = (dir_ / "in.fd").string(), out = (dir_ / "out.fd").string();
  image::WriteFile(in, EmptyStore(false));
  const image::SetVariableResult result =
      image::SetVariableInFile(in, Setting(kSetupGuidText), out);
  std::vector<uint8_t> expected = EmptyStore(false);
  PutRecords(expected, {Record(false, "Setup", kSetupGuid, 0x07, {1, 2})});
  EXPECT_EQ(result.bytes, expected);
  EXPECT_EQ(image::ReadFile(out), expected);
  EXPECT_EQ(image::ReadFile(in), EmptyStore(false));
  EXPECT_EQ(image::ReadVariableStoreFile(out).records.size(), 1u);
}

// The output is looked at first, then the GUID and data, then the store: each fault below is
// the first of several.
TEST_F(StoreFileSet, ChecksTheOutputAndTextsBeforeTheStore) {
  const std::string missing = (dir_ / "missing.fd").string();
  fs::create_directory(dir_ / "directory");
  ExpectFormatError(
      [&] {
        image::SetVariableInFile(missing, Setting("A04A27F4"), (dir_ / "directory").string());
      },
      "the output is a directory");
  ExpectFormatError(
      [&] { image::SetVariableInFile(missing, Setting("A04A27F4"), (dir_ / "o").string()); },
      "--guid A04A27F4 is not a registry GUID");
  image::VariableSetting fromFile = Setting(kSetupGuidText);
  fromFile.dataFile = (dir_ / "data.bin").string();
  image::WriteFile(fromFile.dataFile, {1});
  ExpectFormatError([&] { image::SetVariableInFile(missing, fromFile, fromFile.dataFile); },
                    fromFile.dataFile + ": the output is the input file");
  ExpectFormatError(
      [&] { image::SetVariableInFile(missing, Setting(kSetupGuidText), (dir_ / "o").string()); },
      missing + ": cannot open");
  EXPECT_FALSE(fs::exists(dir_ / "o"));
}

}  // namespace
