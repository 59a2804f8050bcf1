// Variable stores: reading the records of both layouts, and appending a record in the store's
// own layout with the earlier one superseded (fwpack vars on them: fwpack/VarsTest.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "Fixture.h"
#include "VariableStoreFixture.h"
#include "image/Hex.h"
#include "image/VariableStore.h"

namespace {

using namespace storefixture;
using image_test::ExpectFormatError;
namespace fs = std::filesystem;

constexpr uint8_t kLive = 0x3F, kInDeletedTransition = 0x3E, kSuperseded = 0x3C;

// text must be a well-formed registry GUID: the optional is dereferenced unchecked, and doing that
// to an empty one is undefined.
image::Guid G(const char* text) { return *image::ParseGuid(text); }

TEST(VariableStore, ReadsTheRecordsOfBothLayouts) {
  for (bool authenticated : {true, false}) {
    SCOPED_TRACE(authenticated ? "authenticated" : "plain");
    std::vector<uint8_t> bytes = EmptyStore(authenticated);
    // Data of 3, 1 and 5 bytes puts record ends off the 4-byte boundaries, so the reader must step
    // over padding to find the next record and must keep that padding out of the data it returns.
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
    // The loop below indexes three records, so a wrong count has to end the test here rather than
    // read past the vector.
    ASSERT_EQ(store.records.size(), 3u);
    // The superseded record is expected in its place among the live ones: the reader reports it
    // with its state and leaves it to callers to tell live from superseded. The names are expected
    // without their terminating NUL.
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
    // Each call works on the bytes the previous one returned, so the three steps build up one
    // store, while empty stays as it was and serves again as the base of the expected bytes.
    const image::SetVariableResult first =
        image::SetVariables(empty, {{"Setup", G(kSetupGuidText), 0x07, {1, 2, 3}}});
    const image::SetVariableResult second =
        image::SetVariables(first.bytes, {{"Setup", G(kS3GuidText), 0x03, {7}}});
    const image::SetVariableResult third =
        image::SetVariables(second.bytes, {{"Setup", G(kSetupGuidText), 0x07, {4, 5}}});

    std::vector<uint8_t> expected = empty;
    // The first Setup record differs from what the first call wrote only in its state: its
    // attributes and data stay, and the new data goes into a third record instead of over the old
    // one.
    PutRecords(expected, {Record(authenticated, "Setup", kSetupGuid, 0x07, {1, 2, 3}, kSuperseded),
                          Record(authenticated, "Setup", kS3Guid, 0x03, {7}),
                          Record(authenticated, "Setup", kSetupGuid, 0x07, {4, 5})});
    // Comparing whole buffers also covers what no record field shows: the padding between records
    // and the free space after the last one.
    EXPECT_EQ(third.bytes, expected);
    EXPECT_TRUE(first.supersededOffsets.empty());
    // The second call sets the same name under another GUID, so it finds no earlier record to
    // supersede. Name and GUID together identify a variable.
    EXPECT_TRUE(second.supersededOffsets.empty());
    // Superseded records are reported by their offset in the store's bytes, here 0x64, where the
    // first record starts.
    EXPECT_EQ(third.supersededOffsets, std::vector<uint64_t>{kFirstRecord});
  }
}

// One call: several variables appended (records of 60 header bytes, the UTF-16 name and the
// data, on 4-byte boundaries) in the order first given, each name and GUID once;
// changes land on the data a variable has (its live record's, or what an earlier entry of the
// call gave it), with its attributes when none are given.
TEST(VariableStore, SetsSeveralVariablesAndChangesBytesOfExistingOnesInOneCall) {
  std::vector<uint8_t> before = EmptyStore();
  PutRecords(before, {Record(true, "Setup", kSetupGuid, 0x03, {0, 1, 2, 3, 4, 5}),
                      Record(true, "Mrc", kS3Guid, 0x07, {9, 9})});
  // Setup starts as 0 1 2 3 4 5. Its first entry gives 0 AA BB 3 4 CC, and its second, applied to
  // that result, gives DD AA BB 3 4 CC. The second S3RestoreDataVariable entry changes data that
  // exists only within this call and replaces attributes 0x07 with 0x01. The Mrc entry has both
  // data and a change, and the change applies to the new data: 5 6 7 becomes 8 6 7.
  const image::SetVariableResult r = image::SetVariables(
      before, {{"Setup", G(kSetupGuidText), std::nullopt, {}, {{1, {0xAA, 0xBB}}, {5, {0xCC}}}},
               {"S3RestoreDataVariable", G(kS3GuidText), 0x07, {1, 2, 3}},
               {"Setup", G(kSetupGuidText), std::nullopt, {}, {{0, {0xDD}}}},
               {"S3RestoreDataVariable", G(kS3GuidText), 0x01, {}, {{2, {0xEE}}}},
               {"Mrc", G(kS3GuidText), 0x07, {5, 6, 7}, {{0, {8}}}}});
  std::vector<uint8_t> expected = EmptyStore();
  // Setup keeps attributes 0x03 because neither of its entries gives any. Two entries for one
  // variable still leave a single new record, so no intermediate version reaches the store.
  const size_t free = PutRecords(
      expected, {Record(true, "Setup", kSetupGuid, 0x03, {0, 1, 2, 3, 4, 5}, kSuperseded),
                 Record(true, "Mrc", kS3Guid, 0x07, {9, 9}, kSuperseded),
                 Record(true, "Setup", kSetupGuid, 0x03, {0xDD, 0xAA, 0xBB, 3, 4, 0xCC}),
                 Record(true, "S3RestoreDataVariable", kS3Guid, 0x01, {1, 2, 0xEE}),
                 Record(true, "Mrc", kS3Guid, 0x07, {8, 6, 7})});
  EXPECT_EQ(r.bytes, expected);
  // The old Setup record takes 60 + 12 + 6 = 78 bytes, rounded up to 80 (0x50), which puts the Mrc
  // record at 0x64 + 0x50 = 0xB4.
  EXPECT_EQ(r.supersededOffsets, (std::vector<uint64_t>{kFirstRecord, 0xB4}));
  // The old Mrc record takes 60 + 8 + 2 = 70 bytes, rounded up to 0x48, so appending starts at
  // 0xB4 + 0x48 = 0xFC. The new Setup record adds 0x50, giving 0x14C. S3RestoreDataVariable takes
  // 60 + 44 + 3 = 107 bytes, rounded up to 0x6C, giving 0x1B8.
  EXPECT_EQ(r.appendedOffsets, (std::vector<uint64_t>{0xFC, 0x14C, 0x1B8}));
  EXPECT_EQ(r.store.freeOffset, free);
  // The returned store describes the new bytes and counts superseded records too: two old ones and
  // three appended.
  EXPECT_EQ(r.store.records.size(), 5u);
}

TEST(VariableStore, SetRefusesChangesItCannotMake) {
  std::vector<uint8_t> store = EmptyStore(true, 0x1000);
  PutRecords(store, {Record(true, "Setup", kSetupGuid, 0x07, {0, 1, 2, 3})});
  const std::string setup = "variable Setup " + std::string(kSetupGuidText);
  const struct {
    const char* label;
    std::vector<image::NewVariable> variables;
    std::string fault;
  } cases[] = {
      {"nothing to set", {}, "no variable to set"},
      {"a change past the data's end",
       {{"Setup", G(kSetupGuidText), std::nullopt, {}, {{3, {1, 2}}}}},
       setup + ": the change at 0x3 (0x2 bytes) runs past the end of its 0x4 bytes of data"},
      {"a change at an offset past the data",
       {{"Setup", G(kSetupGuidText), std::nullopt, {}, {{0xFFFFFFFF, {1}}}}},
       setup + ": the change at 0xFFFFFFFF (0x1 bytes) runs past"},
      {"a change of no bytes",
       {{"Setup", G(kSetupGuidText), std::nullopt, {}, {{0, {}}}}},
       setup + ": the change at 0x0 holds no bytes"},
      {"a change to a variable the store does not hold",
       {{"Setup", G(kS3GuidText), std::nullopt, {}, {{0, {1}}}}},
       "variable Setup " + std::string(kS3GuidText) +
           ": the store does not hold it, so give its attributes and data"},
      {"a new variable without attributes",
       {{"New", G(kS3GuidText), std::nullopt, {1}}},
       "the store does not hold it"},
      {"attributes of an entry checked",
       {{"Setup", G(kSetupGuidText), 0x06, {}, {{0, {1}}}}},
       "attributes 0x00000006 lack non-volatile (0x01)"},
      // Each 0x7C0 bytes long, after the 0x4C-byte Setup record.
      {"records that fit one by one and not together",
       {{"A", G(kS3GuidText), 0x07, std::vector<uint8_t>(0x780)},
        {"B", G(kS3GuidText), 0x07, std::vector<uint8_t>(0x780)}},
       "no room in the variable store: the records take 0xF80 bytes, 0xF50 are free at 0xB0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectFormatError([&] { image::SetVariables(store, c.variables, {true}); }, c.fault);
  }
}

// A store holding records, the first of them changed by patch.
std::vector<uint8_t> StoreOf(const std::vector<std::vector<uint8_t>>& records,
                             void (*patch)(std::vector<uint8_t>&) = nullptr) {
  // The patch runs after the records are written, so it can break a field that Record fills in
  // correctly. It is a plain function pointer, so the lambdas passed for it cannot capture and
  // reach offsets through namespace constants.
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
      {"two records in deleted transition of one name and GUID, none live",
       StoreOf({Record(true, "Setup", kSetupGuid, 0x07, {1}, kInDeletedTransition),
                Record(true, "Setup", kSetupGuid, 0x07, {2}, kInDeletedTransition)}),
       "variable record at 0xB0: a second record in deleted transition (and none live) of Setup " +
           std::string(kSetupGuidText) + " (the first at 0x64)"},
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
          image::SetVariables(c.store, {{"Other", G(kS3GuidText), 0x07, {1}}}, {true});
        },
        c.fault);
  }
  // A superseded record beside a live one of its name is what set leaves, and records in
  // deleted transition beside a live one what an interrupted replacement leaves: no fault.
  const std::vector<uint8_t> kept =
      StoreOf({Record(true, "Setup", kSetupGuid, 0x07, {1}, kSuperseded), setup});
  EXPECT_EQ(image::ReadVariableStore(kept).faults, std::vector<std::string>{});
  const std::vector<uint8_t> interrupted =
      StoreOf({Record(true, "Setup", kSetupGuid, 0x07, {1}, kInDeletedTransition),
               Record(true, "Setup", kSetupGuid, 0x07, {2}, kInDeletedTransition), setup});
  EXPECT_EQ(image::ReadVariableStore(interrupted).faults, std::vector<std::string>{});
}

// The firmware returns a record in deleted transition (0x3E) when no live record (0x3F) has its
// name and GUID, and the live one when one does; superseded records (0x3C) never. Set takes
// such a record's data and attributes as the variable's, and supersedes it.
TEST(VariableStore, ARecordInDeletedTransitionIsTheVariableWhileNoLiveOneIs) {
  std::vector<uint8_t> bytes = EmptyStore();
  PutRecords(bytes, {Record(true, "Setup", kSetupGuid, 0x03, {1, 2, 3}, kInDeletedTransition),
                     Record(true, "Lang", kS3Guid, 0x07, {4}, kInDeletedTransition),
                     Record(true, "Gone", kS3Guid, 0x07, {5}, kSuperseded),
                     Record(true, "Lang", kS3Guid, 0x07, {6}),
                     Record(true, "Setup", kS3Guid, 0x07, {7}, kInDeletedTransition)});
  const image::VariableStore store = image::ReadVariableStore(bytes);
  EXPECT_EQ(store.faults, std::vector<std::string>{});
  EXPECT_EQ(image::ReturnedRecords(store), (std::vector<size_t>{0, 3, 4}));

  const image::SetVariableResult set =
      image::SetVariables(bytes, {{"Setup", G(kSetupGuidText), std::nullopt, {}, {{1, {9}}}}});
  EXPECT_EQ(set.supersededOffsets, std::vector<uint64_t>{kFirstRecord});
  EXPECT_EQ(set.store.records[0].state, kSuperseded);
  EXPECT_EQ(set.bytes[kFirstRecord + 2], kSuperseded);
  const image::StoredVariable& added = set.store.records.back();
  EXPECT_EQ(added.data, (std::vector<uint8_t>{1, 9, 3}));
  EXPECT_EQ(added.attributes, 0x03u);
  EXPECT_EQ(image::ReturnedRecords(image::ReadVariableStore(set.bytes)),
            (std::vector<size_t>{3, 4, 5}));
}

// A volume laid out as the VM firmware's (the variable region, a 4 KiB event-log block, the
// fault-tolerant-write working block): a store header whose size runs past the region is a
// fault, up to its end is none; without a working block only the volume bounds the store.
TEST(VariableStore, AStoreRunningPastTheVariableRegionIsAFault) {
  const std::vector<uint8_t> working = {0x2B, 0x29, 0x58, 0x9E, 0x68, 0x7C, 0x7D, 0x49,
                                        0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95};
  const struct {
    uint32_t size;
    bool withWorkingBlock;
    bool fault;
  } cases[] = {{0xE000 - kHeaderLength, true, false},
               {0xE000 - kHeaderLength + 4, true, true},
               {0xF000 - kHeaderLength, true, true},
               {0x10000 - kHeaderLength, true, true},
               {0x10000 - kHeaderLength, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.size << " " << c.withWorkingBlock);
    std::vector<uint8_t> bytes = EmptyStore();
    Put32(bytes, kHeaderLength + 0x10, c.size);
    if (c.withWorkingBlock) Put(bytes, 0xF000, working);
    const image::VariableStore store = image::ReadVariableStore(bytes);
    EXPECT_EQ(store.faults,
              c.fault ? std::vector<std::string>{"variable store at 0x48: its size " +
                                                 image::Hex(c.size) +
                                                 " runs past the variable region, which ends at "
                                                 "0xE000 (a block before the fault-tolerant-write "
                                                 "working block), to " +
                                                 image::Hex(kHeaderLength + c.size)}
                      : std::vector<std::string>{});
  }
}

TEST(VariableStore, SetWritesOnlyTheAttributesOfAPlainVariable) {
  const std::string accepted =
      "; accepted: 0x01 non-volatile (required), 0x02 boot-service access, 0x04 runtime access "
      "(with 0x02)";
  // Bits outside 0x07 are reported by themselves: 0xFFFFFFFF leaves 0xFFFFFFF8, and 0x27 leaves
  // 0x20. Of the values within 0x07, 0x06 lacks the required 0x01, and 0x05 has runtime access
  // 0x04 without the 0x02 it depends on.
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
      // Each case sets into a new empty store, so no case sees a record another one wrote.
      return image::SetVariables(EmptyStore(), {{"Setup", G(kSetupGuidText), c.attributes, {1}}});
    };
    if (c.fault.empty()) {
      EXPECT_EQ(set().store.records.back().attributes, c.attributes);
    } else {
      ExpectFormatError(set, c.fault);
    }
  }
}

// Debian's firmware needs 0x4000 bytes free to boot (docs/fwpack.md, "Variable stores"): a record
// of dataSize bytes in a 0x8000-byte store starting at 0x64 leaves 0x8000 - (0x64 + 72 + dataSize).
TEST(VariableStore, SetLeavesTheFreeSpaceTheFirmwareNeedsToBootUnlessForced) {
  // The 72 bytes are the 60-byte header and the 12-byte name, which gives a data size of 0x3F54.
  // It is a multiple of 4, so the record ends without padding and the free space is exactly
  // 0x4000.
  constexpr size_t kLeavesThreshold = 0x8000 - 0x64 - 72 - 0x4000;
  const auto set = [](size_t dataSize, bool force) {
    return image::SetVariables(EmptyStore(true, 0x8000),
                               {{"Setup", G(kSetupGuidText), 0x07, std::vector<uint8_t>(dataSize)}},
                               {force});
  };
  EXPECT_EQ(set(kLeavesThreshold, false).store.end - set(kLeavesThreshold, false).store.freeOffset,
            0x4000u);
  ExpectFormatError([&] { set(kLeavesThreshold + 1, false); },
                    "the records would leave 0x3FFC bytes free in the store, less than the 0x4000 "
                    "the firmware needs to boot");
  // One more data byte costs four bytes of store, because the record is padded to the next 4-byte
  // boundary: 0x4000 - 4 = 0x3FFC. Force lifts the boot threshold and changes nothing about the
  // layout.
  const image::SetVariableResult forced = set(kLeavesThreshold + 1, true);
  EXPECT_EQ(forced.store.end - forced.store.freeOffset, 0x3FFCu);
}

TEST(VariableStore, SaysWhySetWouldRefuseAStore) {
  std::vector<uint8_t> dirty = EmptyStore();
  // The ten bytes before this one stay 0xFF, so no record begins at 0x64 and the free space still
  // starts there. The stray byte at 0x64 + 10 = 0x6E is thus a fault of the free space and not of
  // a record.
  dirty[kFirstRecord + 10] = 0x00;
  // SetRefusals gets the raw bytes beside the parsed store and returns the reasons as a list; an
  // empty list means that the store itself does not stand in the way of a set.
  EXPECT_EQ(image::SetRefusals(dirty, image::ReadVariableStore(dirty)),
            std::vector<std::string>{"the variable store's free space from 0x64 is not erased (a "
                                     "byte other than 0xFF at 0x6E)"});
  const std::vector<uint8_t> clean = EmptyStore();
  EXPECT_EQ(image::SetRefusals(clean, image::ReadVariableStore(clean)), std::vector<std::string>{});
}

// Every store Debian's firmware packages ship (templates, with and without enrolled keys):
// read without a fault.
TEST(VariableStore, ReadsDebiansStoresWithoutFaults) {
  // Counts the stores found, so that a machine with none of them reports a skipped test instead of
  // a pass that checked nothing.
  size_t read = 0;
  for (const char* path :
       {"/usr/share/OVMF/OVMF32_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd",
        "/usr/share/OVMF/OVMF_VARS_4M.ms.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
        "/usr/share/OVMF/OVMF_VARS.fd", "/usr/share/OVMF/OVMF_VARS.ms.fd"}) {
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = image::ReadFile(path);
    const image::VariableStore store = image::ReadVariableStore(bytes);
    // The refusals cover the reader's faults and unerased free space as well, which makes this a
    // stricter check than an empty faults list.
    EXPECT_EQ(image::SetRefusals(bytes, store), std::vector<std::string>{});
    ++read;
  }
  if (read == 0) GTEST_SKIP() << "no store of Debian's ovmf or ovmf-ia32 package is installed";
}

}  // namespace
