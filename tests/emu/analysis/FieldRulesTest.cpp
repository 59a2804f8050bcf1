// explain's rule for every field of every record: the blocks' rules against their field
// tables (module/policy/BlockFields.h), row by row and kind by kind; the fields the module
// fills in code against their record tables; a changed row changes its rule; and a field from
// inputs that no single change moved says so.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "emu/analysis/Explain.h"
#include "emu/analysis/FieldRules.h"
#include "emu/boot/Board.h"
#include "emu/report/PolicyDecode.h"
#include "emu/report/Readable.h"
#include "emu/scenario/Read.h"
#include "image/Te.h"
#include "module/policy/BlockFields.h"

namespace {

// The frequency selection's two tables, in words: byte 491's choices, then for choice 0 the
// capability register's bit 3 and bits 2:0.
const std::string kMemoryFrequencyRule =
    "Setup[491] 1-5 selects 1067/1333/1600/1867/2133 MT/s and 6-255 gives 0; Setup[491] 0 takes "
    "config 0:0:0 0xE4: bit 3 set gives 2133, else bits 2:0 4/5/6/7 give 1867/1600/1333/1067 and "
    "0-3 give 0";
const std::string kS3Tail =
    ", little-endian; 0 when its read fails, and for bytes a shorter "
    "variable lacks";

template <size_t Count>
const FIELD_ROW* RowAt(const FIELD_ROW (&rows)[Count], uint32_t offset) {
  for (const FIELD_ROW& row : rows)
    if (row.Offset == offset) return &row;
  return nullptr;
}

std::string HexDigits(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// What a row says, by its kind, as the record tables put it.
emu::FieldRule ExpectedRule(const FIELD_ROW& row, bool bytes) {
  const FIELD_VALUE& from = row.From;
  std::string text;
  bool inputs = true;
  switch (from.Source) {
    case SOURCE_CONSTANT:
      inputs = false;
      if (bytes) {
        text = "constant";
        for (int i = 0; i < row.Width; ++i)
          text += " " + HexDigits((from.Value >> (8 * i)) & 0xFF, 2);
      } else {
        text = "constant 0x" + HexDigits(from.Value, 2 * row.Width);
      }
      break;
    case SOURCE_REPEATED:
      inputs = false;
      text = "constant: each of its " + std::to_string(row.Width) + " bytes 0x" +
             HexDigits(from.Value, 2);
      break;
    case SOURCE_SETUP:
      text = "Setup[" + std::to_string(from.Value) +
             (row.Width > 1 ? "-" + std::to_string(from.Value + row.Width - 1) : "") + "]";
      break;
    case SOURCE_BOARD_TABLE:
      text =
          "the board table: the first 4 data bytes of the first GUID HOB "
          "D9A0B452-F7F7-4EBA-8A0F-4410442D3B63; 0 for bytes it does not carry, all 0 "
          "without it";
      break;
    case SOURCE_S3_RESTORE_LOW:
      text = "\"S3RestoreDataVariable\" bytes 0-3" + kS3Tail;
      break;
    case SOURCE_S3_RESTORE_HIGH:
      text = "\"S3RestoreDataVariable\" bytes 4-7" + kS3Tail;
      break;
    case SOURCE_MEMORY_FREQUENCY:
      text = kMemoryFrequencyRule;
      break;
    case SOURCE_NOT_WRITTEN:
      inputs = false;
      text = "never written: the allocation's zero";
      break;
  }
  if (from.OnCompletion) text += ", stored when the blocks are completed";
  return {text, inputs};
}

TEST(FieldRules, EveryFieldOfEveryRecordHasItsRule) {
  const std::string mode =
      "the board mode: the strap id (GPIO 16 + 2 x GPIO 64) when 0 or 1; for 2 or 3, 0 when "
      "board window 0x45 reads 4, else Setup[402] from a read of its own (4 when that read "
      "fails or ends before it)";
  // The records the module fills in code: the header, the mode block and the descriptor.
  const std::map<std::string, emu::FieldRule> code = {
      {"descriptor.Flags", {"constant 0x80000010 (a PPI, the end of the list)", false}},
      {"descriptor.Guid",
       {"the address of the policy's GUID 150CE416-EE63-46B6-8BA3-7322BBE04637 in the image",
        false}},
      {"descriptor.Ppi", {"the address of the header", false}},
      {"header.Byte00", {"constant 0x19", false}},
      {"header.Platform", {"the address of the platform block", false}},
      {"header.Mode", {"the address of the mode block", false}},
      {"header.Memory", {"the address of the memory block", false}},
      {"header.Array", {"the address of the array block", false}},
      {"header.S3RestoreBuffer",
       {"the address of the pool buffer holding \"MrcS3RestoreVariable\", or 0 when its size "
        "probe, the allocation or the read fails",
        true}},
      {"header.Byte15", {"constant 0xB4", false}},
      {"header.Byte16", {"constant 0x01", false}},
      {"mode.Word00", {"constant 0x0600", false}},
      {"mode.Option02", {"Setup[405], zero-extended", true}},
      {"mode.Option04", {"Setup[408]", true}},
      {"mode.ModeFlag05", {"1 in board mode 1 and 4, else 0; " + mode, true}},
      {"mode.ModeFlag06", {"1 in board mode 0 and 4, else 0; " + mode, true}},
      {"mode.ModeFlag07", {"1 in board mode 1, else 0; " + mode, true}},
      {"mode.Option08", {"Setup[407]", true}},
  };
  size_t fields = 0;
  for (const emu::RecordLayout* layout : emu::AllLayouts()) {
    const std::string key = layout->key;
    for (const emu::Field& f : layout->fields) {
      SCOPED_TRACE(key + "." + f.name);
      const FIELD_ROW* row = key == "platform" ? RowAt(PlatformFields, f.offset)
                             : key == "memory" ? RowAt(MemoryFields, f.offset)
                             : key == "array"  ? RowAt(ArrayFields, f.offset)
                                               : nullptr;
      emu::FieldRule expected;
      if (row) {
        EXPECT_EQ(row->Width, f.size);
        expected = ExpectedRule(*row, f.kind == emu::FieldKind::Bytes);
      } else {
        ASSERT_TRUE(code.count(key + "." + f.name));
        expected = code.at(key + "." + f.name);
      }
      const emu::FieldRule rule = emu::RuleOf(key, f);
      EXPECT_EQ(rule.text, expected.text);
      EXPECT_EQ(rule.fromInputs, expected.fromInputs);
      ++fields;
    }
  }
  EXPECT_EQ(fields, 3u + 8 + 15 + 7 + 54 + 34);
  // Spot checks in the tables' own words.
  EXPECT_EQ(emu::RuleOf("memory", emu::MemoryLayout().fields[1]).text, kMemoryFrequencyRule);
  EXPECT_EQ(emu::RuleOf("array", emu::ArrayLayout().fields[4]).text,
            "Setup[518-521], stored when the blocks are completed");
  EXPECT_EQ(emu::RuleOf("platform", emu::PlatformLayout().fields[12]).text, "constant 30 32 34 36");
}

TEST(FieldRules, AChangedTableRowChangesItsRule) {
  struct Case {
    FIELD_ROW row;
    bool bytes;
    std::string text;
  };
  FIELD_ROW byte2D = *RowAt(PlatformFields, 0x2D);
  FIELD_ROW option0F = *RowAt(MemoryFields, 0x0F);
  FIELD_ROW array09 = *RowAt(ArrayFields, 0x09);
  FIELD_ROW word20 = *RowAt(MemoryFields, 0x20);
  EXPECT_EQ(emu::RowRule(byte2D, false).text, "constant 0x90");
  byte2D.From = Constant(0x91);
  option0F.From = ::Setup(493);  // gtest has a Setup of its own
  array09.From = Repeated(0x09);
  word20.From = Constant(0x03FF);  // no longer on completion
  const Case cases[] = {
      {byte2D, false, "constant 0x91"},
      {option0F, false, "Setup[493]"},
      {array09, true, "constant: each of its 16 bytes 0x09"},
      {word20, false, "constant 0x03FF"},
      {{0x0F, U16, ::Setup(492)}, false, "Setup[492-493], little-endian"},
      {{0x01, U16, S3RestoreLow()}, false, "\"S3RestoreDataVariable\" bytes 0-3" + kS3Tail},
  };
  for (const Case& c : cases) EXPECT_EQ(emu::RowRule(c.row, c.bytes).text, c.text);
}

TEST(FieldRules, AFieldFromInputsThatNoSingleChangeMovedSaysSo) {
  // Without "S3RestoreDataVariable" there is no byte to change: the words stay 0.
  emu::Scenario s = emu::LoadScenarioFile(std::string(SCENARIO_DIR) + "/default.json");
  std::erase_if(s.variables,
                [](const emu::Variable& v) { return v.name == "S3RestoreDataVariable"; });
  const image::TeImage te = image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH));
  emu::Board board;
  const emu::Report report = board.Boot(te, s);
  const emu::Provenance p = emu::Explain(board, te, s, report);
  const emu::ReadableAnnex annex = emu::ProvenanceAnnex(p);
  const std::string text = emu::FormatReadable(report, emu::TraceForm::Collapsed, &annex);
  EXPECT_NE(text.find("S3RestoreDataLow     0x00000000     <- no single input moved it (rule: "
                      "\"S3RestoreDataVariable\" bytes 0-3" +
                      kS3Tail + ")\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Byte2D               0x90           <- constant 0x90\n"), std::string::npos);
}

}  // namespace
