// Variable stores in files: --hex data read or refused by position, vars set's options gathered
// into variables, and a variable set into a copy of a store, its output and its texts checked
// before the store is read.
#include <filesystem>

#include "Fixture.h"
#include "VariableStoreFixture.h"
#include "image/StoreFile.h"

namespace {

using namespace image_test;
using namespace storefixture;
namespace fs = std::filesystem;

TEST(StoreFile, ReadsHexDataOrNamesTheFault) {
  // Digits of either case are taken, two to a byte with the high one first, so 0a0B gives 0x0A and
  // 0x0B.
  EXPECT_EQ(image::ParseHexData("0a0B"), (std::vector<uint8_t>{0x0A, 0x0B}));
  ExpectFormatError([] { image::ParseHexData("012"); }, "--hex: an odd number of hex digits");
  // Positions count from 0: the g of "0g" stands at 1. The text has an even length, so the digit
  // itself is the fault and not the count.
  ExpectFormatError([] { image::ParseHexData("0g"); }, "--hex: not a hex digit at position 1");
  // An empty text passes any test for an odd count, so it needs a refusal of its own and does not
  // come back as an empty vector.
  ExpectFormatError([] { image::ParseHexData(""); }, "--hex: no hex digits, the data is empty");
}

// One option of vars set as the command line gives it, in order.
struct Step {
  const char* option;
  // Kept as text for the numeric options too; Gather converts it.
  std::string text;
};

// Stands in for the command line: hands each step to the settings in the order given, which
// matters because an option belongs to the --name before it. A step whose option matches none of
// the six comparisons adds nothing. The settings come back unfinished, and the caller asks for
// Variables().
image::VariableSettings Gather(const std::vector<Step>& steps) {
  image::VariableSettings settings;
  for (const Step& s : steps) {
    // Made a std::string so that the comparisons below look at the text and not at pointers.
    const std::string option = s.option;
    if (option == "--name") settings.AddName(s.text);
    if (option == "--guid") settings.AddGuid(s.text);
    // Base 0 lets the prefix choose the base, here and for --at: "0x10" is 16 and "2" is 2.
    if (option == "--attributes") settings.AddAttributes(std::stoul(s.text, nullptr, 0));
    if (option == "--at") settings.AddAt(std::stoull(s.text, nullptr, 0));
    // The pair is file, then hex text, with the unused half left empty. The option goes along
    // because a refusal names the one that was given, as in "--data-file: variable Setup has its
    // data already".
    if (option == "--hex") settings.AddData(option, {"", s.text});
    if (option == "--data-file") settings.AddData(option, {s.text, ""});
  }
  return settings;
}

// Each --name starts a variable; bytes right after --at are that change's, other bytes the
// whole data, whichever order the rest comes in.
TEST(StoreFile, GathersEachVariablesOptionsFromItsName) {
  // For Setup, 01 follows --at 0x10 and becomes a change at 16. The --guid comes next, so aabb has
  // no --at waiting and is the whole data. Then --at 2 claims patch.bin. The second --name closes
  // Setup, and data.bin, with no --at before it, is the whole data of Other.
  const std::vector<image::VariableSetting> variables = Gather({{"--name", "Setup"},
                                                                {"--at", "0x10"},
                                                                {"--hex", "01"},
                                                                {"--guid", "G1"},
                                                                {"--hex", "aabb"},
                                                                {"--at", "2"},
                                                                {"--data-file", "patch.bin"},
                                                                {"--name", "Other"},
                                                                {"--attributes", "3"},
                                                                {"--guid", "G2"},
                                                                {"--data-file", "data.bin"}})
                                                            .Variables();
  // Stops the test here if the count is wrong, since both elements are indexed below.
  ASSERT_EQ(variables.size(), 2u);
  const image::VariableSetting& setup = variables[0];
  EXPECT_EQ(setup.name, "Setup");
  EXPECT_EQ(setup.guid, "G1");
  // Attributes that were not given stay unset, which is different from being given as 0.
  EXPECT_FALSE(setup.attributes);
  ASSERT_TRUE(setup.data);
  EXPECT_EQ(setup.data->hex, "aabb");
  ASSERT_EQ(setup.patches.size(), 2u);
  EXPECT_EQ(setup.patches[0].offset, 0x10u);
  EXPECT_EQ(setup.patches[0].data->hex, "01");
  EXPECT_EQ(setup.patches[1].offset, 2u);
  // Gathering keeps the path as it was given; this test creates no patch.bin.
  EXPECT_EQ(setup.patches[1].data->file, "patch.bin");
  const image::VariableSetting& other = variables[1];
  EXPECT_EQ(other.name, "Other");
  EXPECT_EQ(other.attributes, 3u);
  EXPECT_EQ(other.data->file, "data.bin");
  // The changes gathered for Setup must not carry over to the next variable.
  EXPECT_TRUE(other.patches.empty());
}

// A repeated option is refused even with the same value, as the second --guid G shows. A waiting
// --at is reported with its own variable, A and not the B that follows, and its offset is shown in
// hex: "4" becomes 0x4.
TEST(StoreFile, RefusesOptionsThatDescribeNoVariableOrOneTwice) {
  const struct {
    const char* label;
    std::vector<Step> steps;
    std::string fault;
  } cases[] = {
      {"no --name", {}, "no variable: give --name"},
      {"an option before --name",
       {{"--guid", "G"}, {"--name", "Setup"}},
       "--guid before any --name: each variable's options follow its --name"},
      {"no --guid", {{"--name", "Setup"}, {"--hex", "01"}}, "variable Setup has no --guid"},
      {"a second --guid",
       {{"--name", "Setup"}, {"--guid", "G"}, {"--guid", "G"}},
       "--guid given twice for variable Setup"},
      {"a second --attributes",
       {{"--name", "Setup"}, {"--attributes", "7"}, {"--attributes", "3"}},
       "--attributes given twice for variable Setup"},
      {"whole data twice",
       {{"--name", "Setup"}, {"--guid", "G"}, {"--hex", "01"}, {"--data-file", "f"}},
       "--data-file: variable Setup has its data already (put --at OFFSET before bytes that "
       "change it)"},
      {"--at followed by another --at",
       {{"--name", "Setup"}, {"--guid", "G"}, {"--at", "1"}, {"--at", "2"}, {"--hex", "01"}},
       "--at 0x1 of variable Setup is not followed by its bytes (--hex or --data-file)"},
      {"--at at the end",
       {{"--name", "Setup"}, {"--guid", "G"}, {"--at", "4"}},
       "--at 0x4 of variable Setup is not followed by its bytes"},
      {"--at before the next --name",
       {{"--name", "A"}, {"--guid", "G"}, {"--at", "4"}, {"--name", "B"}, {"--hex", "01"}},
       "--at 0x4 of variable A is not followed by its bytes"},
      {"nothing set",
       {{"--name", "Setup"}, {"--guid", "G"}},
       "variable Setup sets nothing: give its data (--hex or --data-file), a change (--at "
       "OFFSET then its bytes) or --attributes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Gathering and finishing both run inside the lambda, because a fault may come from either.
    // With no steps at all Gather adds nothing, so that refusal has to wait for Variables().
    ExpectFormatError([&] { Gather(c.steps).Variables(); }, c.fault);
  }
}

class StoreFileSet : public TempDirTest {
 protected:
  // A setting that is complete but for its GUID text, which the caller picks to be valid or
  // faulty: whole data 01 02, attributes 7 and no changes.
  image::VariableSetting Setting(const std::string& guid) {
    image::VariableSetting setting{"Setup", guid, 0x07, image::DataSetting{"", "0102"}, {}};
    return setting;
  }
};

TEST_F(StoreFileSet, WritesACopyWithTheVariableSet) {
  const std::string in = (dir_ / "in.fd").string(), out = (dir_ / "out.fd").string();
  // The plain layout, with 32-byte record headers; the expected Record below must be built with
  // the same false.
  image::WriteFile(in, EmptyStore(false));
  const image::SetVariableResult result =
      image::SetVariablesInFile(in, {Setting(kSetupGuidText)}, out);
  std::vector<uint8_t> expected = EmptyStore(false);
  // The record takes 32 header bytes, 12 for "Setup" and its NUL in UTF-16, and 2 of data: 46
  // bytes from 0x64 up to 0x92. What follows stays erased to 0xFF, so a stray byte written there
  // would fail the comparison.
  PutRecords(expected, {Record(false, "Setup", kSetupGuid, 0x07, {1, 2})});
  EXPECT_EQ(result.bytes, expected);
  EXPECT_EQ(image::ReadFile(out), expected);
  // The input must keep its bytes, as the change goes only to the copy.
  EXPECT_EQ(image::ReadFile(in), EmptyStore(false));
  // Reading the copy back shows that the library's own reader finds the record and takes none of
  // the erased space for another.
  EXPECT_EQ(image::ReadVariableStoreFile(out).store.records.size(), 1u);
}

// The output is looked at first, then the GUID and data, then the store: each fault below is
// the first of several.
TEST_F(StoreFileSet, ChecksTheOutputAndTextsBeforeTheStore) {
  // Never created, so each call below would fail on opening the store if nothing else were refused
  // first.
  const std::string missing = (dir_ / "missing.fd").string();
  fs::create_directory(dir_ / "directory");
  ExpectFormatError(
      [&] {
        image::SetVariablesInFile(missing, {Setting("A04A27F4")}, (dir_ / "directory").string());
      },
      "the output is a directory");
  // The output is now acceptable, which leaves the shortened GUID and the missing store; the GUID
  // must be the one reported.
  ExpectFormatError(
      [&] { image::SetVariablesInFile(missing, {Setting("A04A27F4")}, (dir_ / "o").string()); },
      "--guid A04A27F4 is not a registry GUID");
  image::VariableSetting fromFile = Setting(kSetupGuidText);
  const std::string dataFile = (dir_ / "data.bin").string();
  fromFile.data = image::DataSetting{dataFile, ""};
  // The data file has to exist, so that its being missing cannot be the fault reported in place of
  // the clash with the output.
  image::WriteFile(dataFile, {1});
  // Writing here would overwrite the data file, so input covers the files that data comes from as
  // well as the store.
  ExpectFormatError([&] { image::SetVariablesInFile(missing, {fromFile}, dataFile); },
                    dataFile + ": the output is the input file");
  // Output, GUID and data are all in order at last, so the missing store is the only fault left.
  ExpectFormatError(
      [&] { image::SetVariablesInFile(missing, {Setting(kSetupGuidText)}, (dir_ / "o").string()); },
      missing + ": cannot open");
  // Two of the refused calls named this output, and neither may leave a file behind.
  EXPECT_FALSE(fs::exists(dir_ / "o"));
}

}  // namespace
