// Two runs compared field by field and event by event, the board-window outputs apart, and the
// comparison as text.
#include "emu/analysis/Diff.h"

#include <algorithm>
#include <sstream>

#include "emu/report/PolicyDecode.h"
#include "image/Hex.h"

namespace emu {
namespace {

// Events shown before and after the first place where the effects part.
constexpr size_t kContextBefore = 3;
constexpr size_t kContextAfter = 2;

bool InsideImage(const Report& r, uint64_t address) {
  // The sum is made in 64 bits because an image may end at 4 GiB: 0xFFFF0000 + 0x10000 is
  // 0x100000000 here, where 32 bits would wrap to 0 and put no address inside.
  return address >= r.loadAddress && address < uint64_t{r.loadAddress} + r.metrics.imageSize;
}

std::string Optional(const std::optional<uint32_t>& v) { return v ? image::Hex(*v) : "none"; }

void CompareRecord(const RecordLayout& layout, const Report& a, const Report& b, RunDifference& d) {
  // The lookup's result is dereferenced without a test, so the key must be one RecordByKey knows.
  // The optional behind it is empty when the run left no such record.
  const std::optional<Record>& ra = *RecordByKey(a.records, layout.key);
  const std::optional<Record>& rb = *RecordByKey(b.records, layout.key);
  if (!ra && !rb) return;
  // A record that one run lacks counts as one difference of outcome. Its fields are left out,
  // since one side has no bytes to set against the other.
  if (!ra || !rb) {
    d.outcome.push_back(std::string(layout.key) + ": " + (ra ? "present" : "none") + " -> " +
                        (rb ? "present" : "none"));
    return;
  }
  for (const Field& f : layout.fields) {
    // Both records are read at the layout's offsets, so each must hold at least offset + size
    // bytes for every field of its layout.
    const uint8_t* at = ra->bytes.data() + f.offset;
    const uint8_t* bt = rb->bytes.data() + f.offset;
    if (std::equal(at, at + f.size, bt)) continue;
    // A pointer into each image (the descriptor's GUID) moves with the code; its target is
    // compared as descriptor_guid.
    if (f.kind == FieldKind::Pointer && InsideImage(a, LittleEndian(at, f.size)) &&
        InsideImage(b, LittleEndian(bt, f.size)))
      continue;
    d.fields.push_back(
        {layout.key, f.offset, f.name, FieldValueText(f, at), FieldValueText(f, bt)});
  }
}

// Equal values add nothing, so an empty list means that no compared metric changed.
void CompareMetric(const char* name, uint64_t a, uint64_t b, RunDifference& d) {
  if (a != b)
    d.metrics.push_back(std::string(name) + " " + std::to_string(a) + " -> " + std::to_string(b));
}

// `i` counts from 0 and must lie inside the trace; the printed number counts from 1, as in the
// heading FormatDifference writes above the two sides.
std::string EventText(const std::vector<Event>& trace, size_t i) {
  std::string text =
      std::to_string(i + 1) + "  " + EventName(trace[i].kind) + " " + DescribeEvent(trace[i]);
  if (!trace[i].where.empty()) text += "  @ " + trace[i].where;
  return text;
}

void WriteSide(std::ostringstream& out, const char* label, const std::vector<Event>& trace,
               size_t split) {
  out << "    " << label << ":\n";
  // The test keeps the unsigned subtraction from wrapping when the split is near the start. A
  // split at index 10 gives from = 7 and to = 13 at most, printed as events 8 to 13 with 11
  // marked; a split at index 1 starts at event 1.
  const size_t from = split > kContextBefore ? split - kContextBefore : 0;
  const size_t to = std::min(trace.size(), split + kContextAfter + 1);
  for (size_t i = from; i < to; ++i)
    out << (i == split ? "    > " : "      ") << EventText(trace, i) << "\n";
  // The split equals the trace's length when this run is the beginning of the other. The loop has
  // then shown just the events before it, and this line takes the marked place.
  if (split >= trace.size()) out << "    > (no more events)\n";
}

}  // namespace

// The source position in `where` is left out on purpose of the test: the same access made from
// another function or line still counts as the same effect, so two builds of one module can match.
bool SameEffect(const Event& a, const Event& b) {
  return a.kind == b.kind && a.width == b.width && a.hasBuffer == b.hasBuffer &&
         a.status == b.status && a.address == b.address && a.value == b.value && a.guid == b.guid &&
         a.name == b.name;
}

RunDifference CompareRuns(const Report& a, const Report& b) {
  RunDifference d;
  if (a.status != b.status)
    d.outcome.push_back("status " + Optional(a.status) + " -> " + Optional(b.status));
  if (a.installed != b.installed)
    d.outcome.push_back(std::string("installed ") + (a.installed ? "yes" : "no") + " -> " +
                        (b.installed ? "yes" : "no"));
  if (a.descriptorGuid != b.descriptorGuid)
    d.outcome.push_back("descriptor GUID " +
                        (a.descriptorGuid ? GuidText(*a.descriptorGuid) : "none") + " -> " +
                        (b.descriptorGuid ? GuidText(*b.descriptorGuid) : "none"));
  for (const RecordLayout* layout : AllLayouts()) CompareRecord(*layout, a, b, d);
  for (const auto& [name, offset] :
       {std::pair{"strap id", kStrapIdOffset}, std::pair{"board mode", kBoardModeOffset}}) {
    // The optionals are compared, not their values, so a byte written as 0x00 in one run and not
    // written in the other is a difference.
    const std::optional<uint8_t> va = BoardWindowWrite(a, offset);
    const std::optional<uint8_t> vb = BoardWindowWrite(b, offset);
    auto text = [](std::optional<uint8_t> v) { return v ? image::Hex(*v, 2) : "not written"; };
    if (va != vb) d.boardOutputs.push_back(std::string(name) + " " + text(va) + " -> " + text(vb));
  }
  // This buffer is compared whole, by presence and then by bytes. Two buffers of 4 bytes with
  // other contents would read "4 bytes -> 4 bytes", so equal sizes get the note that the content
  // differs.
  const auto& sa = a.records.s3Buffer;
  const auto& sb = b.records.s3Buffer;
  if (sa.has_value() != sb.has_value() || (sa && sa->bytes != sb->bytes))
    d.outcome.push_back(
        "S3 restore buffer: " + (sa ? std::to_string(sa->bytes.size()) + " bytes" : "none") +
        " -> " + (sb ? std::to_string(sb->bytes.size()) + " bytes" : "none") +
        (sa && sb && sa->bytes.size() == sb->bytes.size() ? ", content differs" : ""));
  if (a.violations != b.violations) {
    for (const std::string& v : a.violations)
      if (std::find(b.violations.begin(), b.violations.end(), v) == b.violations.end())
        d.outcome.push_back("violation only in the first run: " + v);
    for (const std::string& v : b.violations)
      if (std::find(a.violations.begin(), a.violations.end(), v) == a.violations.end())
        d.outcome.push_back("violation only in the second run: " + v);
  }

  // The walk stops at the first pair of events with unlike effects, or at the end of the shorter
  // trace. Traces of 5 and 7 events that agree on the first five give i = 5, shown as event 6: the
  // shorter side has no event there.
  const size_t common = std::min(a.trace.size(), b.trace.size());
  size_t i = 0;
  while (i < common && SameEffect(a.trace[i], b.trace[i])) ++i;
  // Left unset when the traces have the same length and effects. Later events are not lined up
  // again, so one extra event early on is reported at its own place and what follows it is not
  // compared.
  if (i < common || a.trace.size() != b.trace.size()) d.traceSplit = i;

  const Metrics& ma = a.metrics;
  const Metrics& mb = b.metrics;
  CompareMetric("instructions", ma.instructions, mb.instructions, d);
  CompareMetric("instructions outside poll", ma.instructionsOutsidePoll, mb.instructionsOutsidePoll,
                d);
  CompareMetric("stack peak", ma.stackPeak, mb.stackPeak, d);
  CompareMetric("image size", ma.imageSize, mb.imageSize, d);
  CompareMetric("timer reads", ma.timerReads, mb.timerReads, d);
  CompareMetric("virtual time (us)", ma.virtualUs, mb.virtualUs, d);
  return d;
}

std::string FormatDifference(const std::string& name, const Report& a, const Report& b,
                             const RunDifference& d) {
  std::ostringstream out;
  // The verdict comes first, and the sections below it are printed when they have something to
  // show, so a pair without differences takes a single line.
  out << name << ": " << (d.Same() ? "same" : "different") << "\n";
  if (!d.inputs.empty()) {
    out << "  scenario inputs that differ:\n";
    for (const std::string& i : d.inputs) out << "    " << i << "\n";
  }
  for (const std::string& o : d.outcome) out << "  " << o << "\n";
  if (!d.fields.empty()) {
    out << "  policy fields that differ:\n";
    for (const FieldDifference& f : d.fields)
      out << "    " << f.record << " +" << image::Hex(f.offset, 2) << " " << f.name << ": "
          << f.before << " -> " << f.after << "\n";
  }
  if (!d.boardOutputs.empty()) {
    out << "  board-window outputs that differ:\n";
    for (const std::string& o : d.boardOutputs) out << "    " << o << "\n";
  }
  // Tests whether a split exists and not its value, since index 0 is a real split: the runs part
  // at event 1.
  if (d.traceSplit) {
    out << "  the outside effects part at event " << *d.traceSplit + 1 << ":\n";
    WriteSide(out, "first", a.trace, *d.traceSplit);
    WriteSide(out, "second", b.trace, *d.traceSplit);
  }
  if (!d.metrics.empty()) {
    out << "  metrics that changed:\n";
    for (const std::string& m : d.metrics) out << "    " << m << "\n";
  }
  return out.str();
}

}  // namespace emu
