// fwpack vars list and set on small stores and on a copy of Debian's store, and every refused
// store and setting: a message, exit 2, the input untouched.
#include <filesystem>
#include <sstream>

#include "Command.h"
#include "Fixture.h"
#include "VariableStoreFixture.h"
#include "image/VariableStore.h"

namespace {

using namespace storefixture;
using image_test::TempDirTest;
namespace fs = std::filesystem;

constexpr const char* kDebianStore = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
constexpr uint8_t kSuperseded = 0x3C, kInDeletedTransition = 0x3E;

using testsupport::CommandResult;

// Supplies the runner and file helpers on top of the temporary directory. Both output streams come
// back in the result, so these tests need no file for the error text.
class FwpackVars : public TempDirTest {
 protected:
  // Runs fwpack with args (already shell-quoted).
  static CommandResult Fwpack(const std::string& args) {
    // The program path is quoted here but args goes to the shell as it stands, so callers quote
    // their own paths and can pass an empty argument as ''.
    return testsupport::RunCommand(testsupport::ShellQuote(FWPACK_PATH) + " " + args);
  }
  // Returns the path so that a call can stand inside a command. A second call with the same name
  // replaces the file, which the loop over refused stores relies on.
  fs::path Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    image::WriteFile((dir_ / name).string(), bytes);
    return dir_ / name;
  }
  static std::string Q(const fs::path& p) { return testsupport::ShellQuote(p.string()); }
};

// The whitespace-separated words of each line of text.
std::vector<std::vector<std::string>> Words(const std::string& text) {
  // Splitting into words lets the tests compare columns without depending on their widths.
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    // Added before the words are read, so a blank line gives an empty entry and the indexes stay
    // equal to line numbers.
    lines.emplace_back();
    for (std::string w; words >> w;) lines.back().push_back(w);
  }
  return lines;
}

// Each variable the firmware returns: the live records, and one in deleted transition whose
// name no live record has (said so); not the superseded record, nor the record in deleted
// transition beside a live one.
TEST_F(FwpackVars, ListPrintsEachVariableTheFirmwareReturns) {
  std::vector<uint8_t> bytes = EmptyStore();
  PutRecords(bytes,
             {Record(true, "Setup", kSetupGuid, 0x07, std::vector<uint8_t>(900, 1)),
              Record(true, "Gone", kS3Guid, 0x07, {1}, kSuperseded),
              Record(true, "S3RestoreDataVariable", kS3Guid, 0x07, std::vector<uint8_t>(8),
                     kInDeletedTransition),
              Record(true, "Setup", kSetupGuid, 0x07, {2}, kInDeletedTransition),
              Record(true, "MrcS3RestoreVariable", kS3Guid, 0x03, std::vector<uint8_t>(300))});
  const CommandResult r = Fwpack("vars list " + Q(Write("store.fd", bytes)));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Words(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[1], (std::vector<std::string>{"Setup", kSetupGuidText, "0x00000007", "900"}));
  EXPECT_EQ(lines[2], (std::vector<std::string>{"S3RestoreDataVariable", kS3GuidText, "0x00000007",
                                                "8", "(in", "deleted", "transition)"}));
  EXPECT_EQ(lines[3],
            (std::vector<std::string>{"MrcS3RestoreVariable", kS3GuidText, "0x00000003", "300"}));
  EXPECT_NE(r.out.find("authenticated"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 live variables, 1 in deleted transition, 2 other records"),
            std::string::npos)
      << r.out;
}

// A store inside a larger firmware image: found on its boundary, changed in place, every byte
// outside it kept.
TEST_F(FwpackVars, SetChangesOnlyTheStoreInsideAFirmwareImage) {
  // The store starts at 0x2000. Zeros before it and 0xA5 after it differ from the erased value
  // 0xFF, so stray erasing outside the store would show.
  std::vector<uint8_t> firmware(0x2000, 0x00);
  const std::vector<uint8_t> store = EmptyStore(false);
  firmware.insert(firmware.end(), store.begin(), store.end());
  firmware.resize(firmware.size() + 0x800, 0xA5);
  const fs::path in = Write("firmware.fd", firmware), out = dir_ / "out.fd";
  // The hex digits mix upper and lower case on purpose: 0a0B must give the bytes 0x0A and 0x0B.
  const CommandResult r = Fwpack("vars set " + Q(in) + " -o " + Q(out) + " --name Setup --guid " +
                                 kSetupGuidText + " --attributes 0x07 --hex 0a0B");
  ASSERT_EQ(r.status, 0) << r.err;
  // Built from the original image with one record added to the store, so a changed byte anywhere
  // else makes the comparison fail.
  std::vector<uint8_t> expected = firmware;
  std::vector<uint8_t> expectedStore = store;
  PutRecords(expectedStore, {Record(false, "Setup", kSetupGuid, 0x07, {0x0A, 0x0B})});
  Put(expected, 0x2000, expectedStore);
  EXPECT_EQ(image::ReadFile(out.string()), expected);
  EXPECT_EQ(image::ReadFile(in.string()), firmware);
  // The printed offset counts from the start of the file: store at 0x2000 plus first record at
  // 0x64.
  EXPECT_NE(r.out.find("appended at 0x2064"), std::string::npos) << r.out;

  // Listing the result shows that the changed store is still found and accepted inside the larger
  // image.
  const CommandResult list = Fwpack("vars list " + Q(out));
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("volume at 0x2000"), std::string::npos) << list.out;
}

// One call sets two variables and changes bytes of a third already in the store (its
// attributes kept), in one copy of the store: one record each, printed in order.
TEST_F(FwpackVars, SetsSeveralVariablesAndChangesBytesInOneCall) {
  // The attributes start as 0x03 and the command gives none for Setup, so a 0x03 in the new record
  // shows they were kept.
  std::vector<uint8_t> store = EmptyStore();
  PutRecords(store, {Record(true, "Setup", kSetupGuid, 0x03, {0, 1, 2, 3, 4, 5, 6, 7})});
  const fs::path in = Write("in.fd", store), out = dir_ / "out.fd";
  const fs::path patch = Write("patch.bin", {0xEE, 0xFF});
  // Each --name opens a new setting that the options after it belong to. --at gives an offset into
  // the data, and the --hex or --data-file after it the bytes to put there. For Setup, AA replaces
  // byte 1 and EE FF replace bytes 5 and 6. Mrc gets its whole data 09 09 09 first and then 08 at
  // byte 2, giving 09 09 08.
  const CommandResult r =
      Fwpack("vars set " + Q(in) + " -o " + Q(out) + " --name Setup --guid " + kSetupGuidText +
             " --at 1 --hex AA --at 0x5 --data-file " + Q(patch) +
             " --name S3RestoreDataVariable"
             " --guid " +
             kS3GuidText + " --attributes 7 --hex 0102 --name Mrc --guid " + kS3GuidText +
             " --attributes 3 --hex 090909 --at 2 --hex 08");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> expected = EmptyStore();
  // The old Setup record stays where it was with its state changed, and the new one is appended
  // after it. Two changes to Setup give one new record, and Mrc's patch is folded into its first
  // record.
  PutRecords(expected,
             {Record(true, "Setup", kSetupGuid, 0x03, {0, 1, 2, 3, 4, 5, 6, 7}, kSuperseded),
              Record(true, "Setup", kSetupGuid, 0x03, {0, 0xAA, 2, 3, 4, 0xEE, 0xFF, 7}),
              Record(true, "S3RestoreDataVariable", kS3Guid, 0x07, {1, 2}),
              Record(true, "Mrc", kS3Guid, 0x03, {9, 9, 8})});
  EXPECT_EQ(image::ReadFile(out.string()), expected);
  EXPECT_EQ(image::ReadFile(in.string()), store);
  const auto lines = Words(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  // The first record starts at 0x64 and takes a 60-byte header, 12 bytes of UTF-16 name with its
  // terminator, and 8 of data: 80 bytes, 0x50, so the next starts at 0xB4.
  EXPECT_EQ(lines[0], (std::vector<std::string>{"appended", "at", "0xB4:", "Setup", kSetupGuidText,
                                                "0x00000003", "8"}));
  EXPECT_EQ(lines[1][3], "S3RestoreDataVariable");
  EXPECT_EQ(lines[2][3], "Mrc");
  EXPECT_EQ(lines[3], (std::vector<std::string>{"superseded", "the", "record", "at", "0x64"}));
}

// list names each malformed record and exits 2; a store set refuses for its free space is
// listed with the reason and exit 0.
TEST_F(FwpackVars, ListSaysWhatIsWrongWithTheStore) {
  const std::vector<uint8_t> setup = Record(true, "Setup", kSetupGuid, 0x07, {1});
  std::vector<uint8_t> repeated = EmptyStore();
  PutRecords(repeated, {setup, setup});
  const fs::path bad = Write("repeated.fd", repeated);
  const CommandResult r = Fwpack("vars list " + Q(bad));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "fwpack vars list: " + bad.string() +
                       ": variable record at 0xB0: a second live record of Setup " +
                       kSetupGuidText + " (the first at 0x64)\n");
  EXPECT_NE(r.out.find("2 live variables"), std::string::npos) << r.out;

  // A store header running 4 bytes past the variable region, which ends a block before the
  // fault-tolerant-write working block at 0xF000.
  std::vector<uint8_t> pastRegion = EmptyStore();
  Put32(pastRegion, kHeaderLength + 0x10, 0xE000 - kHeaderLength + 4);
  Put(pastRegion, 0xF000,
      {0x2B, 0x29, 0x58, 0x9E, 0x68, 0x7C, 0x7D, 0x49, 0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B,
       0x95});
  const fs::path past = Write("past-region.fd", pastRegion);
  const CommandResult p = Fwpack("vars list " + Q(past));
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.err, "fwpack vars list: " + past.string() +
                       ": variable store at 0x48: its size 0xDFBC runs past the variable region, "
                       "which ends at 0xE000 (a block before the fault-tolerant-write working "
                       "block), to 0xE004\n");

  std::vector<uint8_t> dirty = EmptyStore();
  dirty[0x200] = 0;
  const CommandResult d = Fwpack("vars list " + Q(Write("dirty.fd", dirty)));
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("vars set refuses this store: the variable store's free space from 0x64 "
                       "is not erased (a byte other than 0xFF at 0x200)"),
            std::string::npos)
      << d.out;
}

// Each refused store and setting: exit 2, a message naming the fault, no output, input as it was.
TEST_F(FwpackVars, RefusesBadStoresAndSettings) {
  const std::string set =
      " --name Setup --guid " + std::string(kSetupGuidText) + " --attributes 7 --hex 0102";
  std::vector<uint8_t> full = EmptyStore(true, 0x1000);
  const size_t freeAt =
      PutRecords(full, {Record(true, "Big", kS3Guid, 0x07, std::vector<uint8_t>(0xF20))});
  std::vector<uint8_t> pastEnd = EmptyStore(true, 0x1000);
  PutRecords(pastEnd, {Record(true, "Setup", kSetupGuid, 0x07, {1})});
  Put32(pastEnd, kFirstRecord + 0x28, 0x1000);  // DataSize beyond the store
  std::vector<uint8_t> dirtyFree = EmptyStore();
  dirtyFree[kFirstRecord + 10] = 0x00;  // inside the erased space, after the end of the list
  const fs::path noData = Write("no-data.bin", {});
  struct Case {
    const char* name;
    std::vector<uint8_t> store;
    bool listRefuses;  // list refuses it as well as set
    std::string settings;
    std::string message;
  } cases[] = {
      {"truncated",
       [] {
         auto s = EmptyStore();
         s.resize(0x800);
         return s;
       }(),
       true, set, "truncated"},
      {"unformatted",
       [] {
         auto s = EmptyStore();
         s[kHeaderLength + 0x14] = 0xFF;
         return s;
       }(),
       true, set, "not formatted"},
      {"unhealthy",
       [] {
         auto s = EmptyStore();
         s[kHeaderLength + 0x15] = 0xFF;
         return s;
       }(),
       true, set, "not healthy"},
      {"no store", std::vector<uint8_t>(0x1000, 0xFF), true, set, "no variable store"},
      {"volume checksum",
       [] {
         auto s = EmptyStore();
         s[0x2C] ^= 1;
         return s;
       }(),
       true, set, "checksum"},
      {"record past the end", pastEnd, true, set, "run past the end of the store"},
      {"full", full, false, set, "no room"},
      {"free space not erased", dirtyFree, false, set, "is not erased"},
      {"not non-volatile", EmptyStore(), false,
       " --name Setup --guid " + std::string(kSetupGuidText) + " --attributes 6 --hex 01",
       "non-volatile"},
      {"empty data", EmptyStore(), false,
       " --name Setup --guid " + std::string(kSetupGuidText) + " --attributes 7 --hex ''",
       "data is empty"},
      {"empty data file", EmptyStore(), false,
       " --name Setup --guid " + std::string(kSetupGuidText) + " --attributes 7 --data-file " +
           Q(noData),
       noData.string() + ": the file is empty"},
      {"bad hex", EmptyStore(), false,
       " --name Setup --guid " + std::string(kSetupGuidText) + " --attributes 7 --hex 0g",
       "not a hex digit at position 1"},
      {"bad name", EmptyStore(), false,
       " --name 'Se\ttup' --guid " + std::string(kSetupGuidText) + " --attributes 7 --hex 01",
       "printable ASCII"},
      {"bad GUID", EmptyStore(), false, " --name Setup --guid A04A27F4 --attributes 7 --hex 01",
       "not a registry GUID"},
      {"an option before --name", EmptyStore(), false,
       " --guid " + std::string(kSetupGuidText) + " --name Setup --attributes 7 --hex 01",
       "--guid before any --name"},
      {"--at without its bytes", EmptyStore(), false, set + " --at 1", "is not followed by"},
      {"a change to a variable not in the store", EmptyStore(), false,
       " --name Setup --guid " + std::string(kSetupGuidText) + " --at 0 --hex 01",
       "the store does not hold it"},
      {"bad --at", EmptyStore(), false, set + " --at 010 --hex 01", "--at 010: not a number"},
  };
  ASSERT_LT(freeAt, full.size());  // some room, less than the 74-byte record needs
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = Write("in.fd", c.store), out = dir_ / "out.fd";
    fs::remove(out);
    const CommandResult r = Fwpack("vars set " + Q(in) + " -o " + Q(out) + c.settings);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err.rfind("fwpack vars set: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(image::ReadFile(in.string()), c.store);
    if (c.listRefuses) {
      const CommandResult list = Fwpack("vars list " + Q(in));
      EXPECT_EQ(list.status, 2) << list.out;
      EXPECT_EQ(list.err.rfind("fwpack vars list: ", 0), 0u) << list.err;
      EXPECT_NE(list.err.find(c.message), std::string::npos) << list.err;
    }
  }
  const fs::path in = Write("in.fd", EmptyStore());
  fs::create_directories(dir_ / "directory");
  const std::pair<fs::path, const char*> outputs[] = {{in, "is the input file"},
                                                      {dir_ / "directory", "is a directory"}};
  for (const auto& [output, message] : outputs) {
    SCOPED_TRACE(message);
    const CommandResult r = Fwpack("vars set " + Q(in) + " -o " + Q(output) + set);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(image::ReadFile(in.string()), EmptyStore());
  }
}

// Debian's IA-32 store: the variables the QEMU boards use set into a copy, "Setup" twice, and
// listed back; nothing past the records changes (the fault-tolerant-write block at 0x41000
// included) and the template is left as it was.
TEST_F(FwpackVars, RoundTripOnACopyOfDebiansStore) {
  if (!fs::exists(kDebianStore)) {
    GTEST_SKIP() << kDebianStore << " (Debian package ovmf-ia32) is not installed";
  }
  const std::vector<uint8_t> original = image::ReadFile(kDebianStore);
  std::vector<uint8_t> setup(900);
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<uint8_t>(i);
  const fs::path setupFile = Write("setup.bin", setup),
                 mrcFile = Write("mrc.bin", std::vector<uint8_t>(300, 0x5A));
  const std::string steps[] = {
      std::string("vars set '") + kDebianStore + "' -o " + Q(dir_ / "a.fd") +
          " --name Setup --guid " + kSetupGuidText + " --attributes 7 --hex 00",
      "vars set " + Q(dir_ / "a.fd") + " -o " + Q(dir_ / "b.fd") +
          " --name S3RestoreDataVariable --guid " + kS3GuidText +
          " --attributes 7 --hex 0102030405060708",
      "vars set " + Q(dir_ / "b.fd") + " -o " + Q(dir_ / "c.fd") +
          " --name MrcS3RestoreVariable --guid " + kS3GuidText + " --attributes 7 --data-file " +
          Q(mrcFile),
      "vars set " + Q(dir_ / "c.fd") + " -o " + Q(dir_ / "d.fd") + " --name Setup --guid " +
          kSetupGuidText + " --attributes 7 --data-file " + Q(setupFile),
  };
  for (const std::string& step : steps) {
    const CommandResult r = Fwpack(step);
    ASSERT_EQ(r.status, 0) << step << "\n" << r.err;
  }
  EXPECT_EQ(image::ReadFile(kDebianStore), original);

  const CommandResult list = Fwpack("vars list " + Q(dir_ / "d.fd"));
  ASSERT_EQ(list.status, 0) << list.err;
  const auto lines = Words(list.out);
  ASSERT_EQ(lines.size(), 5u) << list.out;
  EXPECT_EQ(lines[1],
            (std::vector<std::string>{"S3RestoreDataVariable", kS3GuidText, "0x00000007", "8"}));
  EXPECT_EQ(lines[2],
            (std::vector<std::string>{"MrcS3RestoreVariable", kS3GuidText, "0x00000007", "300"}));
  EXPECT_EQ(lines[3], (std::vector<std::string>{"Setup", kSetupGuidText, "0x00000007", "900"}));
  EXPECT_NE(list.out.find("3 live variables, 0 in deleted transition, 1 other records"),
            std::string::npos)
      << list.out;

  const std::vector<uint8_t> result = image::ReadFile((dir_ / "d.fd").string());
  ASSERT_EQ(result.size(), original.size());
  std::vector<uint8_t> expected = original;
  PutRecords(expected,
             {Record(true, "Setup", kSetupGuid, 7, {0}, kSuperseded),
              Record(true, "S3RestoreDataVariable", kS3Guid, 7, {1, 2, 3, 4, 5, 6, 7, 8}),
              Record(true, "MrcS3RestoreVariable", kS3Guid, 7, std::vector<uint8_t>(300, 0x5A)),
              Record(true, "Setup", kSetupGuid, 7, setup)});
  EXPECT_EQ(result, expected);
}

}  // namespace
