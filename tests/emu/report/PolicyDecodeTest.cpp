// The decoder's field tables against the records' tables: every field at its offset, with its
// width, kind and name, and every record's size. The descriptor's table is the PI standard's.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "emu/report/PolicyDecode.h"

namespace {

// Holds hand-written tables of the record layouts and compares the decoder's own layouts with
// them. Each Expected pairs a layout with its size in bytes and a string of fields; Parse turns
// the string into Rows, and the test walks both lists by index, so the order of the fields counts
// as well as their content. The number of records is compared too, so a layout added to AllLayouts
// without a table here fails.
struct Expected {
  const emu::RecordLayout& layout;
  uint32_t size;
  // "offset type name; ...": type uN (an integer of N bits), K*u8 (K bytes) or ptr (a 32-bit
  // pointer); name "-" for a field the table leaves unnamed.
  const char* fields;
};

struct Row {
  uint32_t offset;
  uint32_t size;
  emu::FieldKind kind;
  std::string name;
};

// Rows are split at semicolons and words at white space, so the space after a semicolon is
// optional. "04 4*u8 Options04" becomes offset 4, size 4, kind Bytes. A blank row between two
// semicolons would make std::stoul throw on the empty offset.
std::vector<Row> Parse(const std::string& text) {
  std::vector<Row> fields;
  std::istringstream rows(text);
  std::string row;
  while (std::getline(rows, row, ';')) {
    std::istringstream words(row);
    std::string offset, type, name;
    words >> offset >> type >> name;
    // Offsets are hexadecimal, so "0D" is 13. The row starts as a 4-byte pointer, which is final
    // for "ptr"; the branches below replace size and kind for the other types.
    Row f{static_cast<uint32_t>(std::stoul(offset, nullptr, 16)), 4, emu::FieldKind::Pointer, name};
    if (type.find("*u8") != std::string::npos) {
      // std::stoul stops at the first character that is no digit, so "16*u8" gives 16. This count
      // is decimal, unlike the offset.
      f.size = std::stoul(type);
      f.kind = emu::FieldKind::Bytes;
    } else if (type != "ptr") {
      // "u16" loses its first letter and gives 16 / 8 = 2 bytes. A lone "u8" also lands here, as a
      // 1-byte Integer rather than Bytes.
      f.size = std::stoul(type.substr(1)) / 8;
      f.kind = emu::FieldKind::Integer;
    }
    fields.push_back(f);
  }
  return fields;
}

// Sizes are decimal while offsets are hexadecimal: the header's last field is one byte at 0x16,
// which is 22, so the record ends at 23.
TEST(PolicyDecode, FieldTablesMatchTheRecordTables) {
  const Expected records[] = {
      {emu::DescriptorLayout(), 12, "00 u32 Flags; 04 ptr Guid; 08 ptr Ppi"},
      {emu::HeaderLayout(), 23,
       "00 u8 Byte00; 01 ptr Platform; 05 ptr Mode; 09 ptr Memory; 0D ptr Array; "
       "11 ptr S3RestoreBuffer; 15 u8 Byte15; 16 u8 Byte16"},
      {emu::PlatformLayout(), 46,
       "00 4*u8 BoardTable; 04 u32 Dword04; 08 u32 Dword08; 0C u32 Dword0C;"
       "10 u32 PciConfigWindowBase; 14 u32 Dword14; 18 u32 Dword18; 1C u32 Dword1C;"
       "20 u32 Dword20; 24 u8 Byte24; 25 u16 Word25; 27 u8 Byte27; 28 4*u8 Array28;"
       "2C u8 Byte2C; 2D u8 Byte2D"},
      {emu::ModeLayout(), 9,
       "00 u16 Word00; 02 u16 Option02; 04 u8 Option04; 05 u8 ModeFlag05;"
       "06 u8 ModeFlag06; 07 u8 ModeFlag07; 08 u8 Option08"},
      {emu::MemoryLayout(), 79,
       "00 u8 Byte00; 01 u16 MemoryFrequency; 03 2*u8 -; 05 u8 Byte05;"
       "06 u32 Dword06; 0A u8 Byte0A; 0B u8 Byte0B; 0C u8 Byte0C; 0D u16 Word0D;"
       "0F u8 Option0F; 10 u8 Option10; 11 u8 Byte11; 12 u8 Byte12; 13 u16 Word13;"
       "15 u8 Byte15; 16 u8 Byte16; 17 u8 Byte17; 18 u16 Word18; 1A u16 Word1A;"
       "1C u8 Byte1C; 1D u8 Byte1D; 1E u8 Byte1E; 1F u8 Byte1F; 20 u16 Word20;"
       "22 u8 Byte22; 23 u8 Byte23; 24 u8 Byte24; 25 u8 Byte25; 26 u8 Byte26;"
       "27 u8 Byte27; 28 u8 Byte28; 29 u8 Byte29; 2A u8 Byte2A; 2B u8 Byte2B;"
       "2C u8 Byte2C; 2D u8 Byte2D; 2E u8 Byte2E; 2F u8 Byte2F; 30 u8 Byte30;"
       "31 u32 S3RestoreDataLow; 35 u8 Byte35; 36 u32 Dword36; 3A u32 Dword3A;"
       "3E u8 Byte3E; 3F u8 Byte3F; 40 u8 Byte40; 41 u8 Byte41; 42 u32 Dword42;"
       "46 u8 Byte46; 47 u8 Byte47; 48 u32 S3RestoreDataHigh; 4C u8 Byte4C;"
       "4D u8 Byte4D; 4E u8 Byte4E"},
      {emu::ArrayLayout(), 100,
       "00 u8 Option00; 01 u8 Option01; 02 u8 Option02; 03 u8 Option03;"
       "04 4*u8 Options04; 08 u8 Byte08; 09 16*u8 Array09; 19 16*u8 Array19;"
       "29 u8 Option29; 2A u8 Byte2A; 2B u8 Byte2B; 2C u8 Byte2C; 2D u16 Word2D;"
       "2F u8 Byte2F; 30 u8 Byte30; 31 u8 Byte31; 32 3*u8 Array32; 35 u32 Dword35;"
       "39 u32 Dword39; 3D u32 Dword3D; 41 u16 Word41; 43 u16 Word43; 45 u16 Word45;"
       "47 u16 Word47; 49 u16 Word49; 4B u16 Word4B; 4D 16*u8 Array4D; 5D u8 Byte5D;"
       "5E u8 Byte5E; 5F u8 Byte5F; 60 u8 Byte60; 61 u8 Byte61; 62 u8 Byte62;"
       "63 u8 Byte63"},
  };
  EXPECT_EQ(emu::AllLayouts().size(), std::size(records));
  for (const Expected& record : records) {
    SCOPED_TRACE(record.layout.type);
    EXPECT_EQ(record.layout.size, record.size);
    std::vector<Row> expected = Parse(record.fields);
    // The loop below indexes the layout by the expected count, so a mismatch has to stop the test
    // before it reads past the end.
    ASSERT_EQ(record.layout.fields.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      const emu::Field& got = record.layout.fields[i];
      SCOPED_TRACE(got.name);
      EXPECT_EQ(got.offset, expected[i].offset);
      EXPECT_EQ(got.size, expected[i].size);
      EXPECT_EQ(got.kind, expected[i].kind);
      // For "-" just the name goes unchecked; offset, size and kind were still compared above.
      if (expected[i].name != "-") EXPECT_EQ(got.name, expected[i].name);
    }
  }
}

}  // namespace
