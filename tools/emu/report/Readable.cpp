// The readable report: each part of the report as a block of lines, an analysis's annex
// woven in where it belongs.
#include "emu/report/Readable.h"

#include <algorithm>
#include <sstream>

#include "Text.h"
#include "image/Hex.h"

namespace emu {
namespace {

using report_text::ByteList;
using report_text::Format;
using report_text::HexValue;
using report_text::StatusText;

// Layout offsets index straight into the record's bytes, so the bytes must reach the end of the
// layout's last field. An absent record still gets its line, so a reader sees that it was looked
// for.
void WriteRecord(std::ostringstream& out, const RecordLayout& layout,
                 const std::optional<Record>& record, const ReadableAnnex* annex) {
  if (!record) {
    out << layout.key << " (" << layout.type << "): none\n";
    return;
  }
  out << layout.key << " (" << layout.type << ", " << layout.size << " bytes at "
      << HexValue(record->address, 4) << ")\n";
  for (const Field& f : layout.fields) {
    const std::string value = FieldValueText(f, record->bytes.data() + f.offset);
    std::string line =
        "  +" + image::Hex(f.offset, 2) + Format("  %-20s %s", f.name, value.c_str());
    // Both tests are needed: there may be no annex, and an annex may leave fieldNote unset, which
    // would throw when called.
    if (annex && annex->fieldNote) {
      constexpr size_t kNoteColumn = 44;
      // The max keeps resize from cutting a long line: 30 characters grow to 44, while 50 stay 50
      // and the note follows at once.
      line.resize(std::max<size_t>(line.size(), kNoteColumn), ' ');
      line += " <- " + annex->fieldNote(layout, f, record->bytes.data() + f.offset);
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
  // Sixteen bytes a row, the last row taking what is left: 40 bytes give rows at offsets 0, 16 and
  // 32, the last with 8 bytes. An empty buffer gives the heading alone.
  for (size_t i = 0; i < buffer->bytes.size(); i += 16)
    out << "  +" << image::Hex(i, 4) << "  "
        << ByteList(buffer->bytes.data() + i, std::min<size_t>(16, buffer->bytes.size() - i))
        << "\n";
}

// The event's description, padded so that the source lines form a column.
std::string WithWhere(std::string text, const std::string& where) {
  constexpr size_t kColumn = 72;
  // Returning before the padding keeps trailing spaces off lines without a source place.
  if (where.empty()) return text;
  if (text.size() < kColumn) text.resize(kColumn, ' ');
  return text + " @ " + where;
}

// A run of timer readings on one line: its event numbers, the port and the first and last value.
std::string PollingRunLine(const std::vector<Event>& trace, size_t i, size_t run) {
  const Event& e = trace[i];
  // Events are numbered from 1 as in WriteTrace: a run of 3 starting at index 4 reads "5-7". The
  // range is padded to the same 13 columns as a single number, so both kinds of line align.
  std::string numbers = Format("%zu-%zu", i + 1, i + run);
  return Format("%13s  %-14s ", numbers.c_str(), EventName(e.kind)) + "port " +
         HexValue(e.address, 2) + ", " + std::to_string(run) + " reads: " + HexValue(e.value, 4) +
         " .. " + HexValue(trace[i + run - 1].value, 4);
}

// The heading counts events, not lines, so the number is the same whether runs are collapsed or
// not.
void WriteTrace(std::ostringstream& out, const std::vector<Event>& trace, TraceForm form) {
  out << "outside effects (" << trace.size() << ")\n";
  for (size_t i = 0; i < trace.size();) {
    const Event& e = trace[i];
    // The loop advances by this count, so it must be at least 1 and must not reach past the end of
    // the trace.
    const size_t run = TraceRun(trace, i, form);
    const std::string text =
        run > 1 ? PollingRunLine(trace, i, run)
                : Format("%13zu  %-14s ", i + 1, EventName(e.kind)) + DescribeEvent(e);
    // A collapsed run shows the source place of its first reading only.
    out << WithWhere(text, e.where) << "\n";
    i += run;
  }
}

void WriteOutcome(std::ostringstream& out, const Report& r) {
  // The optional is tested for presence, not for its value, so a status of 0 is still printed as a
  // status.
  out << "status: "
      << (r.status ? StatusText(*r.status) : std::string("none (the module did not return)"))
      << "\n";
  out << "installed: " << (r.installed ? "yes" : "no");
  if (r.descriptorGuid) out << ", descriptor GUID " << GuidText(*r.descriptorGuid);
  if (r.headerAddress) out << ", header at " << HexValue(*r.headerAddress, 4);
  out << "\n";
}

void WriteBoardOutputs(std::ostringstream& out, const Report& r) {
  auto text = [](std::optional<uint8_t> v) {
    return v ? HexValue(*v, 1) : std::string("not written");
  };
  // BoardWindowWrite gives the last value written at an offset, so earlier writes to the same
  // offset don't show here.
  out << "strap id " << text(BoardWindowWrite(r, kStrapIdOffset)) << ", board mode "
      << text(BoardWindowWrite(r, kBoardModeOffset));
  // MSR writes come from the whole trace in order, and an MSR written twice is listed twice.
  for (const Event& e : r.trace)
    if (e.kind == EventKind::Wrmsr)
      out << ", MSR " << HexValue(e.address, 4) << " <- " << HexValue(e.value, 8);
  out << "\n";
}

void WriteMetrics(std::ostringstream& out, const Report& r) {
  const Metrics& m = r.metrics;
  // The casts make the counters match %llu whatever their own integer type is.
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
      << ", relocation delta " << image::SignedHex(r.relocationDelta, 8) << "\n";
}

void WriteViolations(std::ostringstream& out, const Report& r) {
  if (r.violations.empty()) {
    out << "violations: none\n";
    return;
  }
  out << "violations (" << r.violations.size() << ")\n";
  for (size_t i = 0; i < r.violations.size(); ++i) {
    out << "  " << r.violations[i];
    // The places run parallel to the violations by index but may be shorter, hence the bounds
    // checks. A pc of 0 counts as no place, and the source line is then left out too.
    if (i < r.violationPcs.size() && r.violationPcs[i]) {
      out << "  @ pc " << HexValue(r.violationPcs[i], 4);
      if (i < r.violationWhere.size() && !r.violationWhere[i].empty())
        out << " " << r.violationWhere[i];
    }
    out << "\n";
  }
}

// A register's new value as a number when it is a 32-bit one, else its bytes.
void WriteDebuggerChanges(std::ostringstream& out, const std::vector<DebuggerChange>& changes) {
  // This block and the notes bring their own leading blank line, so an empty one leaves no trace
  // in the report.
  if (changes.empty()) return;
  out << "\nchanged by gdb (" << changes.size()
      << "): the outputs need not follow from the scenario alone\n";
  for (const DebuggerChange& c : changes) {
    // An empty register name marks a memory change; only then is the address printed.
    if (c.registerName.empty())
      out << "  memory " << HexValue(c.address, 4) << ": " << image::HexBytes(c.bytes) << "\n";
    else if (c.bytes.size() == 4)
      out << "  register " << c.registerName << ": "
          << HexValue(LittleEndian(c.bytes.data(), 4), 4) << "\n";
    else
      out << "  register " << c.registerName << ": " << image::HexBytes(c.bytes) << "\n";
  }
}

void WriteNotes(std::ostringstream& out, const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  out << "\nnotes\n";
  for (const std::string& n : notes) out << "  " << n << "\n";
}

}  // namespace

// The pointer is to the field's own first byte, not to the start of the record, and f.size bytes
// must be readable there.
std::string FieldValueText(const Field& f, const uint8_t* at) {
  switch (f.kind) {
    case FieldKind::Bytes:
      return ByteList(at, f.size);
    case FieldKind::Pointer:
      return "-> " + HexValue(LittleEndian(at, f.size), f.size);
    case FieldKind::Integer: {
      // Bytes 35 05 with unit MT/s are read as 0x0535 and give "0x0535 (1333 MT/s)"; without a
      // unit the parentheses are dropped.
      const std::string unit = FieldUnitText(f, at);
      return HexValue(LittleEndian(at, f.size), f.size) + (unit.empty() ? "" : " (" + unit + ")");
    }
  }
  return {};
}

std::string FieldUnitText(const Field& f, const uint8_t* at) {
  if (f.unit == nullptr || f.kind != FieldKind::Integer) return "";
  return std::to_string(LittleEndian(at, f.size)) + " " + f.unit;
}

std::string FormatReadable(const Report& r, TraceForm form, const ReadableAnnex* annex) {
  std::ostringstream out;
  WriteOutcome(out, r);
  WriteBoardOutputs(out, r);
  out << "\n";
  if (annex && !annex->preface.empty()) out << annex->preface << "\n\n";
  for (const RecordLayout* layout : AllLayouts()) {
    // RecordByKey returns null for a key it doesn't know, and the result is dereferenced
    // unchecked, so each layout's key must be one it handles.
    WriteRecord(out, *layout, *RecordByKey(r.records, layout->key), annex);
    out << "\n";
  }
  // The S3 buffer has no field table, so it is dumped as raw rows after the records with layouts.
  WriteS3Buffer(out, r.records.s3Buffer);
  out << "\n";
  if (annex && !annex->beforeTrace.empty()) out << annex->beforeTrace << "\n";
  WriteTrace(out, r.trace, form);
  out << "\n";
  WriteMetrics(out, r);
  out << "\n";
  WriteViolations(out, r);
  WriteDebuggerChanges(out, r.debuggerChanges);
  WriteNotes(out, r.notes);
  return out.str();
}

}  // namespace emu
