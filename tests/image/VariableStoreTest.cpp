// Variable stores: reading the records of both layouts, appending a record in the store's
// own layout with the earlier one superseded, fwpack vars list and set on small fixtures and
// on a copy of Debian's store, and every refused store: a message, exit 2, input untouched.
#include <filesystem>
#include <sstream>

#include "Command.h"
#include "Fixture.h"
#include "VariableStoreFixture.h"
#include "image/VariableStore.h"

namespace {

using namespace storefixture;
using image_test::ExpectFormatError;
using image_test::TempDirTest;
namespace fs = std::filesystem;

constexpr const char* kDebianStore = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
constexpr uint8_t kLive = 0x3F, kSuperseded = 0x3C;

image::Guid G(const char* text) { return *image::ParseGuid(text); }

TEST(VariableStore, ReadsTheRecordsOfBothLayouts) {
  for (bool authenticated : {true, false}) {
    SCOPED_TRACE(authenticated ? "authenticated" : "plain");
    std::vector<uint8_t> bytes = EmptyStore(authenticated);
    const size_t free = PutRecords(
        bytes, {Record(authenticated, "Setup", kSetupGuid, 0x07, {1, 2, 3}),
                Record(authenticated, "Old", kS3Guid, 0x03, {9}, kSuperseded),
                Record(authenticated, "S3RestoreDataVariable", kS3Guid, 0x07, {5, 6, 7, 8, 9})});
    const image::VariableStore store = image::ReadVariableStore(bytes);
    EXPECT_EQ(store.layout, authenticated ? image::VariableLayout::kAuthenticated
                                          : image::VariableLayout::kPlain);
    EXPECT_EQ(store.headerOffset, kHeaderLength);
    EXPECT_EQ(store.end, bytes.size());
    EXPECT_EQ(store.freeOffset, free);
    ASSERT_EQ(store.records.size(), 3u);
    const struct {
      std::u16string name;
      const char* guid;
      uint8_t state;
      uint32_t attributes;
      std::vector<uint8_t> data;
    } expected[] = {{u"Setup", kSetupGuidText, kLive, 0x07, {1, 2, 3}},
                    {u"Old", kS3GuidText, kSuperseded, 0x03, {9}},
                    {u"S3RestoreDataVariable", kS3GuidText, kLive, 0x07, {5, 6, 7, 8, 9}}};
    for (size_t i = 0; i < 3; ++i) {
      const image::StoredVariable& v = store.records[i];
      EXPECT_EQ(v.name, expected[i].name);
      EXPECT_EQ(image::GuidText(v.guid), expected[i].guid);
      EXPECT_EQ(v.state, expected[i].state);
      EXPECT_EQ(v.attributes, expected[i].attributes);
      EXPECT_EQ(v.data, expected[i].data);
    }
  }
}

// Each set appends one record after the last, on a 4-byte boundary, in the store's layout;
// an earlier live record of the same name and GUID gets state 0x3C, one of another GUID
// stays live.
TEST(VariableStore, SetAppendsInTheStoresLayoutAndSupersedesTheEarlierRecord) {
  for (bool authenticated : {true, false}) {
    SCOPED_TRACE(authenticated ? "authenticated" : "plain");
    const std::vector<uint8_t> empty = EmptyStore(authenticated);
    const image::SetVariableResult first =
        image::SetVariable(empty, {"Setup", G(kSetupGuidText), 0x07, {1, 2, 3}});
    const image::SetVariableResult second =
        image::SetVariable(first.bytes, {"Setup", G(kS3GuidText), 0x03, {7}});
    const image::SetVariableResult third =
        image::SetVariable(second.bytes, {"Setup", G(kSetupGuidText), 0x07, {4, 5}});

    std::vector<uint8_t> expected = empty;
    PutRecords(expected, {Record(authenticated, "Setup", kSetupGuid, 0x07, {1, 2, 3}, kSuperseded),
                          Record(authenticated, "Setup", kS3Guid, 0x03, {7}),
                          Record(authenticated, "Setup", kSetupGuid, 0x07, {4, 5})});
    EXPECT_EQ(third.bytes, expected);
    EXPECT_TRUE(first.supersededOffsets.empty());
    EXPECT_TRUE(second.supersededOffsets.empty());
    EXPECT_EQ(third.supersededOffsets, std::vector<uint64_t>{kFirstRecord});
  }
}

// A store holding records, the first of them changed by patch.
std::vector<uint8_t> StoreOf(const std::vector<std::vector<uint8_t>>& records,
                             void (*patch)(std::vector<uint8_t>&) = nullptr) {
  std::vector<uint8_t> bytes = EmptyStore();
  PutRecords(bytes, records);
  if (patch) patch(bytes);
  return bytes;
}

// The authenticated record header's NameSize, at 0x24.
constexpr size_t kNameSize = kFirstRecord + 0x24;

TEST(VariableStore, NamesEachMalformedRecordAndSetRefusesTheStore) {
  const std::vector<uint8_t> setup = Record(true, "Setup", kSetupGuid, 0x07, {1, 2, 3});
  const std::string first = "variable record at 0x64: ";
  const struct {
    const char* label;
    std::vector<uint8_t> store;
    std::string fault;
  } cases[] = {
      {"an odd name size", StoreOf({setup}, [](auto& b) { Put32(b, kNameSize, 11); }),
       first + "its name size 0xB is odd (names are UTF-16)"},
      {"a name size of 0", StoreOf({setup}, [](auto& b) { Put32(b, kNameSize, 0); }),
       first + "its name size is 0"},
      {"no terminating NUL", StoreOf({setup}, [](auto& b) { Put32(b, kNameSize, 10); }),
       first + "its name has no terminating NUL"},
      {"a name of NULs", StoreOf({Record(true, std::string(2, '\0'), kSetupGuid, 0x07, {1})}),
       first + "its name is NULs only"},
      {"a NUL inside the name",
       StoreOf({Record(true, std::string("Se\0tup", 6), kSetupGuid, 0x07, {1})}),
       first + "its name holds a NUL before its end"},
      {"two live records of one name and GUID",
       StoreOf({setup, Record(true, "Setup", kS3Guid, 0x07, {4}), setup}),
       "variable record at 0xFC: a second live record of Setup " + std::string(kSetupGuidText) +
           " (the first at 0x64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const image::VariableStore store = image::ReadVariableStore(c.store);
    EXPECT_EQ(store.faults, std::vector<std::string>{c.fault});
    // A record read with the wrong name size may also leave what follows it as unerased free
    // space; the record's fault comes first.
    const std::vector<std::string> refusals = image::SetRefusals(c.store, store);
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals.front(), c.fault);
    ExpectFormatError(
        [&] {
          image::SetVariable(c.store, {"Other", G(kS3GuidText), 0x07, {1}}, {true});
        },
        c.fault);
  }
  // A superseded record beside a live one of its name is what set leaves: no fault.
  const std::vector<uint8_t> kept =
      StoreOf({Record(true, "Setup", kSetupGuid, 0x07, {1}, kSuperseded), setup});
  EXPECT_EQ(image::ReadVariableStore(kept).faults, std::vector<std::string>{});
}

TEST(VariableStore, SetWritesOnlyTheAttributesOfAPlainVariable) {
  const std::string accepted =
      "; accepted: 0x01 non-volatile (required), 0x02 boot-service access, 0x04 runtime access "
      "(with 0x02)";
  const struct {
    uint32_t attributes;
    std::string fault;  // empty: written
  } cases[] = {
      {0x01, ""},
      {0x03, ""},
      {0x07, ""},
      {0xFFFFFFFF,
       "attributes 0xFFFFFFFF hold bits other than those a plain variable record carries "
       "(0xFFFFFFF8)" +
           accepted},
      {0x0F, "attributes 0x0000000F hold bits other than"},  // a hardware error record
      {0x27, "(0x00000020)"},                                // time-based authenticated writes
      {0x06, "attributes 0x00000006 lack non-volatile (0x01)"},
      {0x05, "attributes 0x00000005 give runtime access without boot-service access" + accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    const auto set = [&] {
      return image::SetVariable(EmptyStore(), {"Setup", G(kSetupGuidText), c.attributes, {1}});
    };
    if (c.fault.empty()) {
      EXPECT_EQ(set().store.records.back().attributes, c.attributes);
    } else {
      ExpectFormatError(set, c.fault);
    }
  }
}

// Debian's firmware needs 0x4000 bytes free to boot (README, "Variable stores"): a record of
// dataSize bytes in a 0x8000-byte store starting at 0x64 leaves 0x8000 - (0x64 + 72 + dataSize).
TEST(VariableStore, SetLeavesTheFreeSpaceTheFirmwareNeedsToBootUnlessForced) {
  constexpr size_t kLeavesThreshold = 0x8000 - 0x64 - 72 - 0x4000;
  const auto set = [](size_t dataSize, bool force) {
    return image::SetVariable(EmptyStore(true, 0x8000),
                              {"Setup", G(kSetupGuidText), 0x07, std::vector<uint8_t>(dataSize)},
                              {force});
  };
  EXPECT_EQ(set(kLeavesThreshold, false).store.end - set(kLeavesThreshold, false).store.freeOffset,
            0x4000u);
  ExpectFormatError([&] { set(kLeavesThreshold + 1, false); },
                    "the record would leave 0x3FFC bytes free in the store, less than the 0x4000 "
                    "the firmware needs to boot");
  const image::SetVariableResult forced = set(kLeavesThreshold + 1, true);
  EXPECT_EQ(forced.store.end - forced.store.freeOffset, 0x3FFCu);
}

TEST(VariableStore, SaysWhySetWouldRefuseAStore) {
  std::vector<uint8_t> dirty = EmptyStore();
  dirty[kFirstRecord + 10] = 0x00;
  EXPECT_EQ(image::SetRefusals(dirty, image::ReadVariableStore(dirty)),
            std::vector<std::string>{"the variable store's free space from 0x64 is not erased (a "
                                     "byte other than 0xFF at 0x6E)"});
  const std::vector<uint8_t> clean = EmptyStore();
  EXPECT_EQ(image::SetRefusals(clean, image::ReadVariableStore(clean)), std::vector<std::string>{});
}

// Every store Debian's firmware packages ship (templates, with and without enrolled keys):
// read without a fault.
TEST(VariableStore, ReadsDebiansStoresWithoutFaults) {
  size_t read = 0;
  for (const char* path :
       {"/usr/share/OVMF/OVMF32_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd",
        "/usr/share/OVMF/OVMF_VARS_4M.ms.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
        "/usr/share/OVMF/OVMF_VARS.fd", "/usr/share/OVMF/OVMF_VARS.ms.fd"}) {
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = image::ReadFile(path);
    const image::VariableStore store = image::ReadVariableStore(bytes);
    EXPECT_EQ(image::SetRefusals(bytes, store), std::vector<std::string>{});
    ++read;
  }
  if (read == 0) GTEST_SKIP() << "no store of Debian's ovmf or ovmf-ia32 package is installed";
}

using testsupport::CommandResult;

class FwpackVars : public TempDirTest {
 protected:
  // Runs fwpack with args (already shell-quoted).
  static CommandResult Fwpack(const std::string& args) {
    return testsupport::RunCommand(testsupport::ShellQuote(FWPACK_PATH) + " " + args);
  }
  fs::path Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    image::WriteFile((dir_ / name).string(), bytes);
    return dir_ / name;
  }
  static std::string Q(const fs::path& p) { return testsupport::ShellQuote(p.string()); }
};

// The whitespace-separated words of each line of text.
std::vector<std::vector<std::string>> Words(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    lines.emplace_back();
    for (std::string w; words >> w;) lines.back().push_back(w);
  }
  return lines;
}

TEST_F(FwpackVars, ListPrintsEachLiveVariable) {
  std::vector<uint8_t> bytes = EmptyStore();
  PutRecords(bytes,
             {Record(true, "Setup", kSetupGuid, 0x07, std::vector<uint8_t>(900, 1)),
              Record(true, "Gone", kS3Guid, 0x07, {1}, kSuperseded),
              Record(true, "MrcS3RestoreVariable", kS3Guid, 0x03, std::vector<uint8_t>(300))});
  const CommandResult r = Fwpack("vars list " + Q(Write("store.fd", bytes)));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Words(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[1], (std::vector<std::string>{"Setup", kSetupGuidText, "0x00000007", "900"}));
  EXPECT_EQ(lines[2],
            (std::vector<std::string>{"MrcS3RestoreVariable", kS3GuidText, "0x00000003", "300"}));
  EXPECT_NE(r.out.find("authenticated"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 live variables, 1 other records"), std::string::npos) << r.out;
}

// A store inside a larger firmware image: found on its boundary, changed in place, every byte
// outside it kept.
TEST_F(FwpackVars, SetChangesOnlyTheStoreInsideAFirmwareImage) {
  std::vector<uint8_t> firmware(0x2000, 0x00);
  const std::vector<uint8_t> store = EmptyStore(false);
  firmware.insert(firmware.end(), store.begin(), store.end());
  firmware.resize(firmware.size() + 0x800, 0xA5);
  const fs::path in = Write("firmware.fd", firmware), out = dir_ / "out.fd";
  const CommandResult r = Fwpack("vars set " + Q(in) + " -o " + Q(out) + " --name Setup --guid " +
                                 kSetupGuidText + " --attributes 0x07 --hex 0a0B");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> expected = firmware;
  std::vector<uint8_t> expectedStore = store;
  PutRecords(expectedStore, {Record(false, "Setup", kSetupGuid, 0x07, {0x0A, 0x0B})});
  Put(expected, 0x2000, expectedStore);
  EXPECT_EQ(image::ReadFile(out.string()), expected);
  EXPECT_EQ(image::ReadFile(in.string()), firmware);
  EXPECT_NE(r.out.find("appended at 0x2064"), std::string::npos) << r.out;

  const CommandResult list = Fwpack("vars list " + Q(out));
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("volume at 0x2000"), std::string::npos) << list.out;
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
  EXPECT_NE(list.out.find("3 live variables, 1 other records"), std::string::npos) << list.out;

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
