// The debug-console lines of the consumer and the test PEIMs as the emulated board's boot and
// the scenario predict them, and the input fields a provisioned board must fill.
#include "ConsolePrediction.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "Hex.h"
#include "emu/base/Status.h"
#include "emu/report/PolicyDecode.h"
#include "module/platform/PciFunctions.h"
#include "module/policy/PolicyRecords.h"

namespace qemutest {
namespace {

// Builds the text a VM's debug console should show from the emulator's report and the scenario, so
// that a test can compare lines. PolicyLines writes whole records as hex, while NamedPolicyLines
// writes one line per field, driven by the layouts in kNamedRecords. PointersAsSetOrNull uses the
// same layouts to mask pointer values in lines of the named form. VariableLines and FixtureLines
// take the board's flags into account too. ZeroInputFields looks at the prediction itself and
// names inputs that stayed zero, where a match would prove little.
constexpr const char* kMrcS3RestoreName = "MrcS3RestoreVariable";

// As the test PEIMs write a number: 8 lowercase digits.
std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", value);
  return text;
}

// Matches by name alone and takes the first hit. The pointer refers into the scenario, so it lasts
// only as long as s.variables is unchanged; null means no such variable.
const emu::Variable* FindVariable(const emu::Scenario& s, const std::string& name) {
  const auto v = std::find_if(s.variables.begin(), s.variables.end(),
                              [&](const emu::Variable& v) { return v.name == name; });
  return v == s.variables.end() ? nullptr : &*v;
}

struct InputField {
  // A pointer to member, so one constant table can be applied to any report's records.
  std::optional<emu::Record> emu::Records::*record;
  const char* name;
  size_t offset, size, element;  // each value of `element` bytes
};
// Takes offset and size from the struct itself, so the table follows a layout change. element must
// divide the field's size exactly, or the last step in ZeroInputFields would reach beyond the
// field.
#define INPUT_FIELD(member, Type, Field, element)                                                \
  InputField {                                                                                   \
    &emu::Records::member, #Type "." #Field, offsetof(Type, Field), sizeof(Type::Field), element \
  }
const InputField kProvisionedFields[] = {
    INPUT_FIELD(platform, PlatformBlock, BoardTable, 1),    // the board-table HOB
    INPUT_FIELD(memory, MemoryBlock, MemoryFrequency, 2),   // Setup's frequency choice
    INPUT_FIELD(memory, MemoryBlock, S3RestoreDataLow, 4),  // "S3RestoreDataVariable"
    INPUT_FIELD(memory, MemoryBlock, S3RestoreDataHigh, 4),
    INPUT_FIELD(mode, ModeBlock, ModeFlag05, 1),  // the board mode, Setup byte 402
    INPUT_FIELD(mode, ModeBlock, ModeFlag07, 1),
    INPUT_FIELD(mode, ModeBlock, Option02, 2),  // the other Setup bytes the blocks read
    INPUT_FIELD(mode, ModeBlock, Option04, 1),
    INPUT_FIELD(mode, ModeBlock, Option08, 1),
    INPUT_FIELD(memory, MemoryBlock, Option0F, 1),
    INPUT_FIELD(memory, MemoryBlock, Option10, 1),
    INPUT_FIELD(array, ArrayBlock, Option00, 1),
    INPUT_FIELD(array, ArrayBlock, Option01, 1),
    INPUT_FIELD(array, ArrayBlock, Option02, 1),
    INPUT_FIELD(array, ArrayBlock, Option03, 1),
    INPUT_FIELD(array, ArrayBlock, Options04, 1),
    INPUT_FIELD(array, ArrayBlock, Option29, 1),
};
#undef INPUT_FIELD

}  // namespace

std::vector<std::string> PolicyLines(const emu::Report& report) {
  const emu::Records& records = report.records;
  if (!records.header) return {kPolicyMissingLine};
  const std::vector<uint8_t>& h = records.header->bytes;
  uint32_t s3 = 0;
  std::memcpy(&s3, h.data() + offsetof(MemoryInitPolicyPpi, S3RestoreBuffer), sizeof(s3));
  std::vector<std::string> lines = {
      "POLICY header " +
      testsupport::HexBytes({h[offsetof(MemoryInitPolicyPpi, Byte00)],
                             h[offsetof(MemoryInitPolicyPpi, Byte15)],
                             h[offsetof(MemoryInitPolicyPpi, Byte16)]}) +
      (s3 == 0 ? " null" : " set")};
  const std::pair<const char*, const std::optional<emu::Record>*> blocks[] = {
      {"platform", &records.platform},
      {"mode", &records.mode},
      {"memory", &records.memory},
      {"array", &records.array},
      {"s3", &records.s3Buffer}};
  for (const auto& [name, record] : blocks) {
    lines.push_back(std::string("POLICY ") + name + " " +
                    (*record ? testsupport::HexBytes((*record)->bytes) : "null"));
  }
  lines.push_back(kPolicyEndLine);
  return lines;
}

namespace {

// A field's value as the EDK2-built consumer writes it: a number most significant byte first,
// an array in memory order, a pointer as "set" or "null".
std::string NamedValue(const emu::Field& f, const std::vector<uint8_t>& bytes) {
  // The field must lie inside the record's bytes, as the range is not checked.
  const std::vector<uint8_t> field(bytes.begin() + f.offset, bytes.begin() + f.offset + f.size);
  if (f.kind == emu::FieldKind::Pointer) {
    return std::all_of(field.begin(), field.end(), [](uint8_t b) { return b == 0; }) ? "null"
                                                                                     : "set";
  }
  if (f.kind == emu::FieldKind::Bytes) return testsupport::HexBytes(field);
  // Numbers are stored least significant byte first, so the bytes are reversed: 34 12 00 00 is
  // written in the order 00 00 12 34.
  return testsupport::HexBytes(std::vector<uint8_t>(field.rbegin(), field.rend()));
}

// The records in the consumer's order, each with its layout.
struct NamedRecord {
  const emu::RecordLayout& (*layout)();
  std::optional<emu::Record> emu::Records::*record;
};
// The order here is the order of the output lines, so it has to follow the consumer's.
const NamedRecord kNamedRecords[] = {{emu::HeaderLayout, &emu::Records::header},
                                     {emu::PlatformLayout, &emu::Records::platform},
                                     {emu::ModeLayout, &emu::Records::mode},
                                     {emu::MemoryLayout, &emu::Records::memory},
                                     {emu::ArrayLayout, &emu::Records::array}};

}  // namespace

std::vector<std::string> NamedPolicyLines(const emu::Report& report) {
  if (!report.records.header) return {kPolicyMissingLine};
  std::vector<std::string> lines;
  for (const NamedRecord& named : kNamedRecords) {
    const emu::RecordLayout& layout = named.layout();
    const std::optional<emu::Record>& record = report.records.*named.record;
    if (!record) {
      lines.push_back(std::string("POLICY ") + layout.type + " null");
      continue;
    }
    for (const emu::Field& f : layout.fields) {
      lines.push_back(std::string("POLICY ") + layout.type + "." + f.name + " " +
                      NamedValue(f, record->bytes));
    }
  }
  const std::optional<emu::Record>& s3 = report.records.s3Buffer;
  lines.push_back("POLICY S3RestoreBuffer " + (s3 ? testsupport::HexBytes(s3->bytes) : "null"));
  lines.push_back(kPolicyEndLine);
  return lines;
}

// Expects pointer values still written as hex digits. Do not run it on its own output: "null"
// contains characters other than 0 and would turn into "set".
std::vector<std::string> PointersAsSetOrNull(const std::vector<std::string>& lines) {
  std::vector<std::string> masked = lines;
  for (std::string& line : masked) {
    for (const NamedRecord& named : kNamedRecords) {
      const emu::RecordLayout& layout = named.layout();
      for (const emu::Field& f : layout.fields) {
        // The trailing space makes the match cover the whole field name, so a field whose name
        // begins another's cannot claim that line.
        const std::string name = std::string("POLICY ") + layout.type + "." + f.name + " ";
        // rfind with position 0 tests only whether the line starts with the name.
        if (f.kind != emu::FieldKind::Pointer || line.rfind(name, 0) != 0) continue;
        const std::string value = line.substr(name.size());
        line = name + (value.find_first_not_of('0') == std::string::npos ? "null" : "set");
      }
    }
  }
  return masked;
}

std::vector<std::string> VariableLines(const Board& board, const emu::Scenario& s) {
  // Without the bridge the consumer finds no variable PPI, so the scenario's variables do not
  // matter here.
  if (!board.bridge) return {"VARIABLE missing " + Hex8(emu::kEfiNotFound)};
  const emu::Variable* v = FindVariable(s, kMrcS3RestoreName);
  // An absent variable ends at the probe: size 0 and no read line.
  if (v == nullptr) return {"VARIABLE probe " + Hex8(emu::kEfiNotFound) + " " + Hex8(0)};
  const uint32_t size = static_cast<uint32_t>(v->data.size());
  // The probe fails with buffer-too-small but reports the size needed, and the read then succeeds
  // with that size. A 16-byte variable shows 00000010 in both lines.
  return {"VARIABLE probe " + Hex8(emu::kEfiBufferTooSmall) + " " + Hex8(size),
          "VARIABLE read " + Hex8(emu::kEfiSuccess) + " " + Hex8(size) + " " +
              testsupport::HexBytes(v->data)};
}

std::vector<std::string> FixtureLines(const Board& board, const emu::Scenario& s) {
  std::vector<std::string> lines;
  if (board.provisioned) {
    // Takes the first HOB that carries a GUID, so a scenario for a provisioned board must list the
    // board table before any other such HOB.
    const auto hob = std::find_if(s.hobs.begin(), s.hobs.end(),
                                  [](const emu::HobEntry& h) { return h.guid.has_value(); });
    lines.push_back("FIXTURE hob " + Hex8(emu::kEfiSuccess) + " " +
                    (hob == s.hobs.end() ? "" : testsupport::HexBytes(hob->data)));
  }
  if (board.devices) {
    const auto reg = [&](uint8_t bus, uint8_t device, uint8_t function, uint16_t offset,
                         int digits) {
      for (const emu::PciSetting& p : s.pci) {
        if (p.bus == bus && p.device == device && p.function == function && p.reg == offset) {
          // Keeps the low digits of the eight: value 0x1234 with digits 4 gives "00001234" cut
          // from position 4, which is "1234".
          return Hex8(p.value).substr(8 - digits);
        }
      }
      // Put into the expected line so that a register the scenario lacks shows up by itself in the
      // failed comparison.
      return std::string("(not in the scenario)");
    };
    lines.push_back("FIXTURE window mapped");
    lines.push_back("FIXTURE cpuid " + Hex8(s.cpuid.eax) + " " + Hex8(s.cpuid.ecx));
    lines.push_back(
        "FIXTURE registers " + reg(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, SMX_STATUS_REGISTER, 4) +
        " " +
        reg(HOST_BRIDGE_BUS, HOST_BRIDGE_DEVICE, HOST_BRIDGE_FUNCTION, CAPABILITY_REGISTER, 8));
    lines.push_back("FIXTURE window restored");
  }
  return lines;
}

// Checks each element separately, so a field's name can appear several times. With 2-byte
// elements, the bytes 35 05 00 00 pass for the first value and report the second. An element
// counts as set when any of its bytes is non-zero, and an absent record reports all its elements.
std::vector<std::string> ZeroInputFields(const emu::Report& report) {
  std::vector<std::string> zero;
  for (const InputField& f : kProvisionedFields) {
    const std::optional<emu::Record>& record = report.records.*f.record;
    for (size_t at = f.offset; at < f.offset + f.size; at += f.element) {
      const bool set =
          record && std::any_of(record->bytes.begin() + at, record->bytes.begin() + at + f.element,
                                [](uint8_t b) { return b != 0; });
      if (!set) zero.push_back(f.name);
    }
  }
  // For the buffer only presence is required; its contents are not examined.
  if (!report.records.s3Buffer) zero.push_back("the S3 restore buffer");
  return zero;
}

}  // namespace qemutest
