// Each field source in words, from the module's field tables and the declarations they share
// with it (the Setup layout, the frequency encodings, the PCI functions, the GUIDs).
#include "emu/analysis/FieldRules.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "emu/base/PpiDescriptor.h"
#include "image/Guids.h"
#include "image/Hex.h"
#include "module/policy/BlockFields.h"

namespace emu {
namespace {

// Puts into words how the module sets each field of its policy records, and marks whether the
// value comes from inputs. RuleOf finds a platform, memory or array field by offset in the
// module's row tables and lets RowRule word the row; a field without a row is looked up by name in
// CodeRules. Setup offsets, rates and PCI numbers are taken from the module's declarations, so
// those parts of the text follow a change there. The hand-written sentences do not, and have to be
// changed together with the module.
constexpr image::Guid kPolicyPpiGuid = MEMORY_INIT_POLICY_PPI_GUID;

// The last index is inclusive: offset 518 with width 4 gives "Setup[518-521]", and width 1 gives
// "Setup[518]".
std::string SetupRange(uint32_t offset, uint32_t width) {
  std::string text = "Setup[" + std::to_string(offset);
  if (width > 1) text += "-" + std::to_string(offset + width - 1);
  return text + "]";
}

std::string Config(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
  return "config " + std::to_string(bus) + ":" + std::to_string(device) + ":" +
         std::to_string(function) + " " + image::Hex(reg, 2);
}

// The data rates of the choices from..to, as "1067/1333/1600".
std::string Rates(unsigned from, unsigned to) {
  std::string text;
  // Both ends are included, so `to` itself must be a valid index of RateByChoice.
  for (unsigned choice = from; choice <= to; ++choice)
    text += (text.empty() ? "" : "/") + std::to_string(RateByChoice[choice]);
  return text;
}

// SelectMemoryFrequency's rule, from its encodings: the setup choice, then the capability
// register's bits for choice 0.
std::string MemoryFrequencyRule() {
  const std::string choice = SetupRange(SETUP_MEMORY_FREQUENCY, 1);
  // Turns the mask into a bit number by shifting until 1 is left: a mask of 0x8 takes three shifts
  // and gives 3. The mask must not be zero, or the loop has no end.
  unsigned topBit = 0;
  while ((CAPABILITY_TOP_RATE >> topBit) != 1) ++topBit;
  std::string fromBits, toRates;
  // Builds two lists in step, so the nth bit value in the text belongs to the nth rate. Each value
  // goes through CapabilityChoice first, because RateByChoice is indexed by choice and not by the
  // register's bits.
  for (uint32_t bits = CAPABILITY_RATE_LOWEST; bits <= CAPABILITY_RATE_MASK; ++bits) {
    fromBits += (fromBits.empty() ? "" : "/") + std::to_string(bits);
    toRates += (toRates.empty() ? "" : "/") + std::to_string(RateByChoice[CapabilityChoice(bits)]);
  }
  // The words "bits 2:0" are fixed text and do not follow CAPABILITY_RATE_MASK, unlike the numbers
  // around them. The closing range "0-" needs CAPABILITY_RATE_LOWEST to be at least 1.
  return choice + " 1-" + std::to_string(CHOICE_TOP_RATE) + " selects " +
         Rates(1, CHOICE_TOP_RATE) + " MT/s and " + std::to_string(CHOICE_TOP_RATE + 1) +
         "-255 gives 0; " + choice + " 0 takes " +
         Config(HOST_BRIDGE_BUS, HOST_BRIDGE_DEVICE, HOST_BRIDGE_FUNCTION, CAPABILITY_REGISTER) +
         ": bit " + std::to_string(topBit) + " set gives " +
         std::to_string(RateByChoice[CHOICE_TOP_RATE]) + ", else bits 2:0 " + fromBits + " give " +
         toRates + " and 0-" + std::to_string(CAPABILITY_RATE_LOWEST - 1) + " give 0";
}

// `first` is the offset of a four-byte half: 0 gives bytes 0-3 and 4 gives bytes 4-7.
std::string S3Rule(unsigned first) {
  return "\"S3RestoreDataVariable\" bytes " + std::to_string(first) + "-" +
         std::to_string(first + 3) +
         ", little-endian; 0 when its read fails, and for bytes a shorter variable lacks";
}

// How the module chooses the board mode, which the mode block's flags follow.
std::string BoardModeRule() {
  // For example, GPIO 16 low and GPIO 64 high make strap id 2, so the board window decides between
  // mode 0 and the Setup byte.
  return "the board mode: the strap id (GPIO 16 + 2 x GPIO 64) when 0 or 1; for 2 or 3, 0 when "
         "board window 0x45 reads 4, else " +
         SetupRange(SETUP_BOARD_MODE, 1) +
         " from a read of its own (4 when that read fails or ends before it)";
}

std::string ModeFlagRule(const char* modesGivingOne) {
  return std::string("1 in board mode ") + modesGivingOne + ", else 0; " + BoardModeRule();
}

// The fields the module fills in code rather than from a table, by record and name.
struct CodeRule {
  const char* record;
  // Compared with the layout's field name in RuleOf, so a field renamed there loses its rule
  // without an error.
  const char* field;
  std::string text;
  // Tells FieldSources what to say when no change moved the field: true reports that no single
  // input moved it, false shows the rule alone as the explanation.
  bool fromInputs;
};

const std::vector<CodeRule>& CodeRules() {
  // Built on the first call, since the texts are put together by functions, and then shared by
  // reference for the rest of the run.
  static const std::vector<CodeRule> rules = {
      {"descriptor", "Flags",
       "constant " + image::Hex(kPpiFlag | kTerminateListFlag, 8) + " (a PPI, the end of the list)",
       false},
      {"descriptor", "Guid",
       "the address of the policy's GUID " + image::GuidText(kPolicyPpiGuid) + " in the image",
       false},
      {"descriptor", "Ppi", "the address of the header", false},
      {"header", "Byte00", "constant " + image::Hex(POLICY_BYTE00, 2), false},
      {"header", "Platform", "the address of the platform block", false},
      {"header", "Mode", "the address of the mode block", false},
      {"header", "Memory", "the address of the memory block", false},
      {"header", "Array", "the address of the array block", false},
      {"header", "S3RestoreBuffer",
       "the address of the pool buffer holding \"MrcS3RestoreVariable\", or 0 when its size "
       "probe, the allocation or the read fails",
       true},
      {"header", "Byte15", "constant " + image::Hex(POLICY_BYTE15, 2), false},
      {"header", "Byte16", "constant " + image::Hex(POLICY_BYTE16, 2), false},
      {"mode", "Word00", "constant 0x0600", false},
      {"mode", "Option02", SetupRange(SETUP_MODE_OPTION_405, 1) + ", zero-extended", true},
      {"mode", "Option04", SetupRange(SETUP_MODE_OPTION_408, 1), true},
      {"mode", "ModeFlag05", ModeFlagRule("1 and 4"), true},
      {"mode", "ModeFlag06", ModeFlagRule("0 and 4"), true},
      {"mode", "ModeFlag07", ModeFlagRule("1"), true},
      {"mode", "Option08", SetupRange(SETUP_MODE_OPTION_407, 1), true},
  };
  return rules;
}

// Matches only the offset where a row starts, not one inside it; null sends RuleOf on to
// CodeRules.
template <size_t Count>
const FIELD_ROW* RowAt(const FIELD_ROW (&rows)[Count], uint32_t offset) {
  for (const FIELD_ROW& row : rows)
    if (row.Offset == offset) return &row;
  return nullptr;
}

}  // namespace

// `bytes` is true for a field shown as a byte string, which changes how constants and Setup ranges
// are worded.
FieldRule RowRule(const FIELD_ROW& row, bool bytes) {
  const uint32_t width = row.Width;
  FieldRule rule;
  switch (row.From.Source) {
    case SOURCE_CONSTANT:
      // A byte string is listed in memory order, lowest byte first, with the "0x" cut off: value
      // 0x0102 of width 2 reads "constant 02 01".
      if (bytes) {
        rule.text = "constant";
        for (uint32_t i = 0; i < width; ++i)
          rule.text += " " + image::Hex((row.From.Value >> (8 * i)) & 0xFF, 2).substr(2);
      } else {
        // Two hex digits for each byte, so width 2 shows four digits; the cap holds the text to
        // eight digits for wider fields.
        rule.text = "constant " +
                    image::Hex(row.From.Value, static_cast<int>(2 * std::min<uint32_t>(width, 4)));
      }
      break;
    case SOURCE_REPEATED:
      rule.text = "constant: each of its " + std::to_string(width) + " bytes " +
                  image::Hex(row.From.Value, 2);
      break;
    case SOURCE_SETUP:
      // Byte order matters only for a number of several bytes: width 4 at 518 reads
      // "Setup[518-521], little-endian", while a byte string or a single byte gets the range
      // alone.
      rule = {SetupRange(row.From.Value, width) + (width > 1 && !bytes ? ", little-endian" : ""),
              true};
      break;
    case SOURCE_BOARD_TABLE:
      rule = {"the board table: the first " + std::to_string(width) +
                  " data bytes of the first GUID HOB " +
                  image::GuidText(image::kBoardTableHobGuid) +
                  "; 0 for bytes it does not carry, all 0 without it",
              true};
      break;
    case SOURCE_S3_RESTORE_LOW:
      rule = {S3Rule(0), true};
      break;
    case SOURCE_S3_RESTORE_HIGH:
      rule = {S3Rule(4), true};
      break;
    case SOURCE_MEMORY_FREQUENCY:
      rule = {MemoryFrequencyRule(), true};
      break;
    case SOURCE_NOT_WRITTEN:
      rule.text = "never written: the allocation's zero";
      break;
  }
  // Done after the switch so that the note can follow the text of whichever source the row has.
  if (row.From.OnCompletion) rule.text += ", stored when the blocks are completed";
  return rule;
}

// Only these three records have row tables. A row wins over a CodeRules entry, and offsets with no
// row still get their chance by name.
FieldRule RuleOf(const std::string& recordKey, const Field& field) {
  const FIELD_ROW* row = recordKey == "platform" ? RowAt(PlatformFields, field.offset)
                         : recordKey == "memory" ? RowAt(MemoryFields, field.offset)
                         : recordKey == "array"  ? RowAt(ArrayFields, field.offset)
                                                 : nullptr;
  if (row) return RowRule(*row, field.kind == FieldKind::Bytes);
  for (const CodeRule& rule : CodeRules())
    if (recordKey == rule.record && std::string_view(field.name) == rule.field)
      return {rule.text, rule.fromInputs};
  // No rule is known; FieldSources takes the empty text to mean that there is no rule to show.
  return {};
}

}  // namespace emu
