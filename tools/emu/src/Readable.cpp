/*
 * Turns a finished Report into plain text for a person to read. FormatReadable writes the sections
 * in a fixed order into one string stream: outcome, records, S3 buffer, trace, metrics and
 * violations. The records are printed from the field tables of AllLayouts, so this code knows no
 * record members itself. Missing parts are printed as "none" rather than left out, and long runs
 * of timer readings are folded into one line.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "emu/PolicyDecode.h"
#include "emu/Report.h"
#include "image/Hex.h"

namespace emu {
namespace {

// Runs of back-to-back timer readings at least this long are shown as one line.
constexpr size_t kCollapsedRun = 3;

// Declared apart from the definition because GCC does not accept an attribute after the declarator
// of a definition. The attribute lets the compiler check the arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 255 characters, so text of unbounded length must be appended by the caller
// instead of being passed through here.
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Asks for two digits per byte, so a 4-byte address is given 8 digits.
std::string HexValue(uint64_t value, unsigned bytes) {
  return image::Hex(value, static_cast<int>(bytes * 2));
}

std::string Status(uint32_t status) { return Format("0x%08X %s", status, StatusName(status)); }

// The space goes before each byte but the first: 0x12, 0xAB gives "12 AB". A count of zero gives
// an empty string.
std::string ByteList(const uint8_t* bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += Format(i ? " %02X" : "%02X", bytes[i]);
  return text;
}

// Starts at the last byte, the most significant: for 34 12 the value goes 0x12, then 0x1234. More
// than 8 bytes would push the top ones out of the result, which is why array fields go to
// ByteList.
uint64_t LittleEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// Expects record->bytes to cover every field of the layout, since the offsets are used without a
// check.
void WriteRecord(std::ostringstream& out, const RecordLayout& layout, const std::optional<Record>& record) {
  if (!record) {
    out << layout.key << " (" << layout.type << "): none\n";
    return;
  }
  out << layout.key << " (" << layout.type << ", " << layout.size << " bytes at "
      << HexValue(record->address, 4) << ")\n";
  for (const Field& f : layout.fields) {
    const uint8_t* at = record->bytes.data() + f.offset;
    std::string value;
    switch (f.kind) {
      case FieldKind::Bytes: value = ByteList(at, f.size); break;
      case FieldKind::Pointer: value = "-> " + HexValue(LittleEndian(at, f.size), f.size); break;
      case FieldKind::Integer: value = HexValue(LittleEndian(at, f.size), f.size); break;
    }
    // The line must fit Format's 255 characters. With a two-digit offset and a name of up to 20
    // characters, 224 are left for the value, which is a list of 75 bytes.
    out << Format("  +0x%02X  %-20s %s\n", f.offset, f.name, value.c_str());
  }
}

void WriteS3Buffer(std::ostringstream& out, const std::optional<Record>& buffer) {
  if (!buffer) {
    out << "S3 restore buffer: none\n";
    return;
  }
  out << "S3 restore buffer (" << buffer->bytes.size() << " bytes at " << HexValue(buffer->address, 4) << ")\n";
  // Sixteen bytes go on a row and the last row takes what is left: 20 bytes give a row at 0x0000
  // with 16 and one at 0x0010 with 4.
  for (size_t i = 0; i < buffer->bytes.size(); i += 16)
    out << Format("  +0x%04zX  ", i) << ByteList(buffer->bytes.data() + i, std::min<size_t>(16, buffer->bytes.size() - i))
        << "\n";
}

// Events share a few general members whose meaning depends on the kind: address is an instance
// number, port, memory address, CPUID leaf or MSR index, and value is a requested size or the data
// moved.
std::string Describe(const Event& e) {
  std::string guid = e.guid ? GuidText(*e.guid) : "(unreadable GUID)";
  switch (e.kind) {
    case EventKind::LocatePpi:
      return Format("%s instance %llu -> %s", guid.c_str(), static_cast<unsigned long long>(e.address),
                    Status(e.status).c_str());
    case EventKind::GetVariable:
      // The name is joined on outside Format, so a long one is not cut.
      return "\"" + e.name + "\" " + guid + Format(" size %llu %s -> ", static_cast<unsigned long long>(e.value),
                                                   e.hasBuffer ? "with buffer" : "no buffer") +
             Status(e.status);
    case EventKind::GetHobList:
      return "-> " + Status(e.status);
    case EventKind::AllocatePool:
      return Format("size %llu -> ", static_cast<unsigned long long>(e.value)) + Status(e.status);
    case EventKind::InstallPpi:
      return guid + " -> " + Status(e.status);
    case EventKind::IoRead:
    case EventKind::IoWrite:
      // The width is in bits, so the value gets as many digits as the access had: 2 for 8 bits, 8
      // for 32 bits.
      return "port " + HexValue(e.address, 2) + Format(" %u-bit ", e.width) + HexValue(e.value, e.width / 8);
    case EventKind::MmioRead:
    case EventKind::MmioWrite:
      return HexValue(e.address, 4) + Format(" %u-bit ", e.width) + HexValue(e.value, e.width / 8);
    case EventKind::Cpuid:
      return "leaf " + HexValue(e.address, 4);
    case EventKind::Wrmsr:
      return "MSR " + HexValue(e.address, 4) + " <- " + HexValue(e.value, 8);
    case EventKind::CpuIoIoRead32:
      return "port " + HexValue(e.address, 2) + " -> " + HexValue(e.value, 4);
    case EventKind::CpuIoMemRead8:
      return HexValue(e.address, 4) + " -> " + HexValue(e.value, 1);
  }
  // The switch has no default, which lets the compiler warn about an event kind that has no case;
  // this return only serves values outside the cases.
  return {};
}

void WriteTrace(std::ostringstream& out, const std::vector<Event>& trace) {
  out << "outside effects (" << trace.size() << ")\n";
  for (size_t i = 0; i < trace.size();) {
    const Event& e = trace[i];
    size_t run = 1;
    // Only neighbouring readings of the same port join a run; another kind of event or another
    // port ends it.
    while (e.kind == EventKind::CpuIoIoRead32 && i + run < trace.size() &&
           trace[i + run].kind == EventKind::CpuIoIoRead32 && trace[i + run].address == e.address)
      ++run;
    // Numbers shown count from 1, so five readings from index 4 appear as "5-9". A run of two
    // falls through and is printed as two ordinary lines.
    if (run >= kCollapsedRun) {
      std::string numbers = Format("%zu-%zu", i + 1, i + run);
      out << Format("%13s  %-14s ", numbers.c_str(), EventName(e.kind)) << "port " << HexValue(e.address, 2) << ", "
          << run << " reads: " << HexValue(e.value, 4) << " .. " << HexValue(trace[i + run - 1].value, 4) << "\n";
      i += run;
      continue;
    }
    out << Format("%13zu  %-14s ", i + 1, EventName(e.kind)) << Describe(e) << "\n";
    ++i;
  }
}

}  // namespace

std::string FormatReadable(const Report& r) {
  std::ostringstream out;
  // An empty status means the module never returned, which is kept apart from returning an error
  // code.
  out << "status: " << (r.status ? Status(*r.status) : std::string("none (the module did not return)")) << "\n";
  out << "installed: " << (r.installed ? "yes" : "no");
  if (r.descriptorGuid) out << ", descriptor GUID " << GuidText(*r.descriptorGuid);
  if (r.headerAddress) out << ", header at " << HexValue(*r.headerAddress, 4);
  out << "\n\n";

  // Must keep the order of AllLayouts, because the loop below pairs the two by index.
  const std::optional<Record>* byLayout[] = {&r.records.descriptor, &r.records.header, &r.records.platform,
                                             &r.records.mode,       &r.records.memory, &r.records.array};
  for (size_t i = 0; i < AllLayouts().size(); ++i) {
    WriteRecord(out, *AllLayouts()[i], *byLayout[i]);
    out << "\n";
  }
  WriteS3Buffer(out, r.records.s3Buffer);
  out << "\n";
  WriteTrace(out, r.trace);
  out << "\n";

  const Metrics& m = r.metrics;
  out << "metrics\n"
      << Format("  instructions               %llu\n", static_cast<unsigned long long>(m.instructions))
      << Format("  instructions outside poll  %llu\n", static_cast<unsigned long long>(m.instructionsOutsidePoll))
      << Format("  stack peak                 %u bytes\n", m.stackPeak)
      << Format("  image size                 %u bytes\n", m.imageSize)
      << Format("  timer reads                %llu\n", static_cast<unsigned long long>(m.timerReads))
      << Format("  virtual time               %llu us\n", static_cast<unsigned long long>(m.virtualUs))
      << "  MM7 " << HexValue(r.mm7, 8) << ", services pointer " << HexValue(r.servicesPointer, 4)
      << ", file handle " << HexValue(r.fileHandle, 4) << "\n"
      << "  load address " << HexValue(r.loadAddress, 4) << ", relocation delta " << HexValue(r.relocationDelta, 4)
      << "\n\n";

  if (r.violations.empty()) {
    out << "violations: none\n";
  } else {
    out << "violations (" << r.violations.size() << ")\n";
    for (const std::string& v : r.violations) out << "  " << v << "\n";
  }
  return out.str();
}

}  // namespace emu
