#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "emu/analysis/Explain.h"
#include "emu/report/PolicyDecode.h"
#include "emu/report/Report.h"
#include "image/Hex.h"

namespace emu {
namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string HexValue(uint64_t value, unsigned bytes) {
  return image::Hex(value, static_cast<int>(bytes * 2));
}

std::string Status(uint32_t status) { return image::Hex(status, 8) + " " + StatusName(status); }

std::string ByteList(const uint8_t* bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += Format(i ? " %02X" : "%02X", bytes[i]);
  return text;
}

void WriteRecord(std::ostringstream& out, const RecordLayout& layout,
                 const std::optional<Record>& record, const Provenance* from) {
  if (!record) {
    out << layout.key << " (" << layout.type << "): none\n";
    return;
  }
  out << layout.key << " (" << layout.type << ", " << layout.size << " bytes at "
      << HexValue(record->address, 4) << ")\n";
  for (const Field& f : layout.fields) {
    const std::string value = FieldValueText(f, record->bytes.data() + f.offset);
    std::string line = Format("  +0x%02X  %-20s %s", f.offset, f.name, value.c_str());
    if (from) {
      line.resize(std::max<size_t>(line.size(), 44), ' ');
      line += " <- " + FieldSources(*from, layout.key, f);
    }
    out << line << "\n";
  }
}

void WriteS3Buffer(std::ostringstream& out, const std::optional<Record>& buffer) {
  if (!buffer) {
    out << "S3 restore buffer: none\n";
    return;
  }
  out << "S3 restore buffer (" << buffer->bytes.size() << " bytes at "
      << HexValue(buffer->address, 4) << ")\n";
  for (size_t i = 0; i < buffer->bytes.size(); i += 16)
    out << Format("  +0x%04zX  ", i)
        << ByteList(buffer->bytes.data() + i, std::min<size_t>(16, buffer->bytes.size() - i))
        << "\n";
}

}  // namespace

std::string FieldValueText(const Field& f, const uint8_t* at) {
  switch (f.kind) {
    case FieldKind::Bytes:
      return ByteList(at, f.size);
    case FieldKind::Pointer:
      return "-> " + HexValue(LittleEndian(at, f.size), f.size);
    case FieldKind::Integer:
      return HexValue(LittleEndian(at, f.size), f.size);
  }
  return {};
}

std::string DescribeEvent(const Event& e) {
  std::string guid = e.guid ? GuidText(*e.guid) : "(unreadable GUID)";
  switch (e.kind) {
    case EventKind::LocatePpi:
      return Format("%s instance %llu -> %s", guid.c_str(),
                    static_cast<unsigned long long>(e.address), Status(e.status).c_str());
    case EventKind::GetVariable:
      return "\"" + e.name + "\" " + guid +
             Format(" size %llu %s -> ", static_cast<unsigned long long>(e.value),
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
      return "port " + HexValue(e.address, 2) + Format(" %u-bit ", e.width) +
             HexValue(e.value, e.width / 8);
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
  return {};
}

namespace {

// The event's description, padded so that the source lines form a column.
std::string WithWhere(std::string text, const std::string& where) {
  constexpr size_t kColumn = 72;
  if (where.empty()) return text;
  if (text.size() < kColumn) text.resize(kColumn, ' ');
  return text + " @ " + where;
}

void WriteTrace(std::ostringstream& out, const std::vector<Event>& trace, TraceForm form) {
  out << "outside effects (" << trace.size() << ")\n";
  for (size_t i = 0; i < trace.size();) {
    const Event& e = trace[i];
    const size_t run = TraceRun(trace, i, form);
    if (run > 1) {
      std::string numbers = Format("%zu-%zu", i + 1, i + run);
      std::string text = Format("%13s  %-14s ", numbers.c_str(), EventName(e.kind)) + "port " +
                         HexValue(e.address, 2) + ", " + std::to_string(run) +
                         " reads: " + HexValue(e.value, 4) + " .. " +
                         HexValue(trace[i + run - 1].value, 4);
      out << WithWhere(text, e.where) << "\n";
    } else {
      out << WithWhere(Format("%13zu  %-14s ", i + 1, EventName(e.kind)) + DescribeEvent(e),
                       e.where)
          << "\n";
    }
    i += run;
  }
}

void WriteBoardOutputs(std::ostringstream& out, const Report& r) {
  auto text = [](std::optional<uint8_t> v) {
    return v ? HexValue(*v, 1) : std::string("not written");
  };
  out << "strap id " << text(BoardWindowWrite(r, kStrapIdOffset)) << ", board mode "
      << text(BoardWindowWrite(r, kBoardModeOffset));
  for (const Event& e : r.trace)
    if (e.kind == EventKind::Wrmsr)
      out << ", MSR " << HexValue(e.address, 4) << " <- " << HexValue(e.value, 8);
  out << "\n";
}

}  // namespace

std::string FormatReadable(const Report& r, TraceForm form, const Provenance* from) {
  std::ostringstream out;
  out << "status: "
      << (r.status ? Status(*r.status) : std::string("none (the module did not return)")) << "\n";
  out << "installed: " << (r.installed ? "yes" : "no");
  if (r.descriptorGuid) out << ", descriptor GUID " << GuidText(*r.descriptorGuid);
  if (r.headerAddress) out << ", header at " << HexValue(*r.headerAddress, 4);
  out << "\n";
  WriteBoardOutputs(out, r);
  out << "\n";

  if (from)
    out << "where each field came from (\"<-\"): found by booting " << from->boots
        << " more times with each input changed, each until the policy was installed ("
        << from->changes << " changes of each byte); a field no change moved is \"constant\"\n\n";
  for (const RecordLayout* layout : AllLayouts()) {
    WriteRecord(out, *layout, *RecordByKey(r.records, layout->key), from);
    out << "\n";
  }
  WriteS3Buffer(out, r.records.s3Buffer);
  out << "\n";
  if (from) out << FormatInverseMap(*from) << "\n";
  WriteTrace(out, r.trace, form);
  out << "\n";

  const Metrics& m = r.metrics;
  out << "metrics\n"
      << Format("  instructions               %llu\n",
                static_cast<unsigned long long>(m.instructions))
      << Format("  instructions outside poll  %llu\n",
                static_cast<unsigned long long>(m.instructionsOutsidePoll))
      << Format("  stack peak                 %u bytes\n", m.stackPeak)
      << Format("  image size                 %u bytes\n", m.imageSize)
      << Format("  timer reads                %llu\n",
                static_cast<unsigned long long>(m.timerReads))
      << Format("  virtual time               %llu us\n",
                static_cast<unsigned long long>(m.virtualUs))
      << "  MM7 " << HexValue(r.mm7, 8) << ", services pointer " << HexValue(r.servicesPointer, 4)
      << ", file handle " << HexValue(r.fileHandle, 4) << "\n"
      << "  load address " << HexValue(r.loadAddress, 4)
      << (r.loadAddressSource.empty() ? "" : " (" + r.loadAddressSource + ")")
      << ", relocation delta " << image::SignedHex(r.relocationDelta, 8) << "\n\n";

  if (r.violations.empty()) {
    out << "violations: none\n";
  } else {
    out << "violations (" << r.violations.size() << ")\n";
    for (size_t i = 0; i < r.violations.size(); ++i) {
      out << "  " << r.violations[i];
      if (i < r.violationPcs.size() && r.violationPcs[i]) {
        out << "  @ pc " << HexValue(r.violationPcs[i], 4);
        if (i < r.violationWhere.size() && !r.violationWhere[i].empty())
          out << " " << r.violationWhere[i];
      }
      out << "\n";
    }
  }
  if (!r.notes.empty()) {
    out << "\nnotes\n";
    for (const std::string& n : r.notes) out << "  " << n << "\n";
  }
  return out.str();
}

}  // namespace emu
