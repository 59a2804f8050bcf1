// The package's text writers on small records: the C structs, field lists and checks of the
// consumer's header, the GUID initializers and the template filling.
#include <gtest/gtest.h>

#include "PackageText.h"
#include "PolicyRecordList.h"
#include "image/Error.h"

namespace {

using edk2package::Field;
using edk2package::FieldKind;
using edk2package::Record;

// A block and a header that points to it: a value, an array and a pointer.
std::vector<Record> SmallRecords() {
  // The sizes are the packed sums: 2 + 4 = 6 for the block, 1 + 4 = 5 for the header. The leading
  // byte puts the header's 32-bit pointer at odd offset 1, a place it has only without padding.
  // The block's last string must equal the name of the pointer field: the expected text ties the
  // two together in "at MEMORY_INIT_POLICY_PPI.Small" and "address of SMALL_BLOCK". It is empty
  // for the record that nothing points to.
  return {{"SmallBlock",
           "SMALL_BLOCK",
           6,
           {{0x00, "UINT16", "Word00", 1, FieldKind::Value},
            {0x02, "UINT8", "Bytes02", 4, FieldKind::Array}},
           "Small"},
          {"SmallPpi",
           "SMALL_PPI",
           5,
           {{0x00, "UINT8", "Byte00", 1, FieldKind::Value},
            {0x01, "UINT32", "Small", 1, FieldKind::Pointer}},
           ""}};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Looks for fragments, so text between them may change, but the spacing and column alignment
// inside each fragment must match exactly.
TEST(RecordsText, WritesEachRecordPackedWithItsFieldListAndChecks) {
  const std::string text = edk2package::RecordsText(SmallRecords());
  for (const std::string part : {
           "#pragma pack(1)\n",
           "/// SmallBlock: 6 bytes, at MEMORY_INIT_POLICY_PPI.Small.\n",
           "  UINT16    Word00;                 ///< 0x00\n",
           "  UINT8     Bytes02[4];             ///< 0x02\n",
           "} SMALL_BLOCK;\n",
           "  UINT32    Small;                  ///< 0x01, address of SMALL_BLOCK\n",
           "} SMALL_PPI;\n",
           "#pragma pack()\n",
           "#define SMALL_BLOCK_FIELDS(FIELD, ARRAY, POINTER) \\\n"
           "  FIELD (0x00, UINT16, Word00) \\\n"
           "  ARRAY (0x02, UINT8, Bytes02, 4)\n",
           "  POINTER (0x01, Small)\n",
           "STATIC_ASSERT (sizeof (SMALL_BLOCK) == 6, \"SMALL_BLOCK size\");\n",
           "STATIC_ASSERT (OFFSET_OF (SMALL_BLOCK, Bytes02) == 0x02, \"SMALL_BLOCK.Bytes02 "
           "offset\");\n",
           "STATIC_ASSERT (OFFSET_OF (SMALL_PPI, Small) == 0x01, \"SMALL_PPI.Small offset\");\n",
       }) {
    EXPECT_TRUE(Contains(text, part)) << part << "\nnot in:\n" << text;
  }
  // The structs end their packed region before the field lists begin.
  EXPECT_LT(text.find("#pragma pack()"), text.find("#define SMALL_BLOCK_FIELDS"));
}

// The header's records are those of the record tables: their sizes, and fields that follow
// one another without a gap from offset 0 to the end of the record.
TEST(PolicyRecords, EachRecordIsCoveredByItsFieldsInOffsetOrder) {
  // Compared by index below, so the order counts too: the four blocks first, the header that
  // points to them last.
  const std::pair<const char*, uint32_t> expected[] = {{"PlatformBlock", 46},
                                                       {"ModeBlock", 9},
                                                       {"MemoryBlock", 79},
                                                       {"ArrayBlock", 100},
                                                       {"MemoryInitPolicyPpi", 23}};
  // A pointer field counts through its type, UINT32, as four bytes. A field type absent from this
  // map makes at() throw, so a new type needs an entry here.
  const std::map<std::string, uint32_t> typeSize = {{"UINT8", 1}, {"UINT16", 2}, {"UINT32", 4}};
  const std::vector<Record>& records = edk2package::PolicyRecords();
  // Stops the test on a mismatch, because the loop indexes expected by the record's position.
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(records[i].name, expected[i].first);
    EXPECT_EQ(records[i].size, expected[i].second);
    uint32_t next = 0;
    for (const Field& f : records[i].fields) {
      EXPECT_EQ(f.offset, next) << f.name;
      // A UINT8 array of 4 at offset 2 moves next to 2 + 1 * 4 = 6. A gap or an overlap therefore
      // fails at the field that follows it.
      next = f.offset + typeSize.at(f.type) * f.count;
    }
    // Catches bytes left over after the last field, which no later field would reveal.
    EXPECT_EQ(next, records[i].size);
  }
}

// A ten-byte variable of which a byte at 2 and two bytes at 5 are read.
TEST(VariableLayoutText, NamesEachByteReadAndReservesTheGaps) {
  const edk2package::VariableLayout layout = {
      "Small", "SMALL_VARIABLE", 10,
      {{2, "UINT8", "Option2", 1, FieldKind::Value}, {5, "UINT8", "Options5", 2, FieldKind::Array}}};
  const std::string text = edk2package::VariableLayoutText(layout);
  for (const std::string part : {
           "#pragma pack(1)\n",
           "typedef struct {\n"
           "  UINT8     Reserved0[2];\n"
           "  UINT8     Option2;                ///< 2 (0x002)\n"
           "  UINT8     Reserved3[2];\n"
           "  UINT8     Options5[2];            ///< 5 (0x005)\n"
           "  UINT8     Reserved7[3];\n"
           "} SMALL_VARIABLE;\n",
           "STATIC_ASSERT (sizeof (SMALL_VARIABLE) == 10, \"SMALL_VARIABLE size\");\n",
           "STATIC_ASSERT (OFFSET_OF (SMALL_VARIABLE, Options5) == 5, \"SMALL_VARIABLE.Options5 "
           "offset\");\n",
       }) {
    EXPECT_TRUE(Contains(text, part)) << part << "\nnot in:\n" << text;
  }
  const struct {
    std::vector<Field> fields;
    const char* fault;
  } refused[] = {
      {{{4, "UINT8", "A", 2, FieldKind::Array}, {5, "UINT8", "B", 1, FieldKind::Value}},
       "Small.B at 5 overlaps the field before it"},
      {{{8, "UINT8", "A", 3, FieldKind::Array}}, "Small ends at 11, beyond its 10 bytes"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.fault);
    try {
      edk2package::VariableLayoutText({"Small", "SMALL_VARIABLE", 10, c.fields});
      ADD_FAILURE() << "no FormatError";
    } catch (const image::FormatError& e) {
      EXPECT_TRUE(Contains(e.what(), c.fault)) << e.what();
    }
  }
}

// The Setup-layout header's bytes are those the module reads, by the record tables' offsets.
TEST(SetupLayout, IsEveryByteTheModuleReads) {
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {277, 1}, {402, 1}, {405, 1}, {407, 1}, {408, 1}, {491, 1}, {492, 1},
      {510, 1}, {511, 1}, {512, 1}, {516, 1}, {518, 4}, {831, 1}};
  const edk2package::VariableLayout& layout = edk2package::SetupLayout();
  EXPECT_EQ(layout.size, 900u);
  std::vector<std::pair<uint32_t, uint32_t>> read;
  for (const Field& f : layout.fields) read.push_back({f.offset, f.count});
  EXPECT_EQ(read, expected);
  EXPECT_EQ(layout.fields[1].name, "BoardMode");
  EXPECT_EQ(layout.fields[5].name, "MemoryFrequency");
  EXPECT_EQ(edk2package::CamelCase("ARRAY_OPTIONS_518"), "ArrayOptions518");
}

TEST(PackagedSourcePath, KeepsASourceInsideTheSourcesFolder) {
  EXPECT_EQ(edk2package::PackagedSourcePath("entry/PeimEntry.cpp"), "entry/PeimEntry.cpp");
  EXPECT_EQ(edk2package::PackagedSourcePath("entry/./x/../PeimEntry.cpp"), "entry/PeimEntry.cpp");
  for (const char* outside : {"../bridge/VariablePpiBridge.cpp", "entry/../../x.cpp",
                              "/etc/passwd", "", "entry/.."}) {
    SCOPED_TRACE(outside);
    try {
      edk2package::PackagedSourcePath(outside);
      ADD_FAILURE() << "no FormatError";
    } catch (const image::FormatError& e) {
      EXPECT_TRUE(Contains(e.what(), "is not inside the sources' folder")) << e.what();
    }
  }
}

TEST(GuidInitializer, IsTheCFormOfTheRegistryText) {
  const image::Guid guid = {
      0x150CE416, 0xEE63, 0x46B6, {0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0, 0x46, 0x37}};
  // The whole string is compared, so the upper-case digits and the spaces inside the braces are
  // part of the required form.
  EXPECT_EQ(edk2package::GuidInitializer(guid),
            "{ 0x150CE416, 0xEE63, 0x46B6, { 0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0, 0x46, 0x37 } }");
}

TEST(FillTemplate, ReplacesEveryNameAndRefusesATemplateOutOfStep) {
  EXPECT_EQ(edk2package::FillTemplate("a {{X}} b {{Y}} {{X}}", {{"X", "1"}, {"Y", "2"}}),
            "a 1 b 2 1");
  // Single braces are ordinary text, so C code in a template passes through unchanged, even with
  // no values given.
  EXPECT_EQ(edk2package::FillTemplate("## @file { } }", {}), "## @file { } }");
  // Names and values must match both ways: a name without a value is refused, and so is a value
  // the template never uses. The third case opens a name and never closes it.
  const struct {
    const char* text;
    std::map<std::string, std::string> values;
    const char* fault;
  } cases[] = {{"{{X}} {{Z}}", {{"X", "1"}}, "no value for {{Z}}"},
               {"{{X}}", {{"X", "1"}, {"Y", "2"}}, "{{Y}} does not occur"},
               {"{{X", {{"X", "1"}}, "unmatched {{"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      edk2package::FillTemplate(c.text, c.values);
      // Reached only when nothing was thrown. ADD_FAILURE does not leave the test, so the
      // remaining cases still run.
      ADD_FAILURE() << "no FormatError";
    } catch (const image::FormatError& e) {
      EXPECT_TRUE(Contains(e.what(), c.fault)) << e.what();
    }
  }
}

}  // namespace
