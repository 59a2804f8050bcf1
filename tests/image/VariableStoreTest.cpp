// Variable stores: reading the records of both layouts, and appending a record in the store's
// own layout with the earlier one superseded (fwpack vars on them: fwpack/VarsTest.cpp).
#include <gtest/gtest.h>

#include "VariableStoreFixture.h"
#include "image/VariableStore.h"

namespace {

using namespace storefixture;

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

}  // namespace
