// The JSON report: the outcome, the records as hex and field by field, the trace, the board's
// outputs, metrics, violations and notes.
#include "emu/report/Json.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "emu/report/PolicyDecode.h"
#include "image/Hex.h"

namespace emu {
namespace {

using image::HexBytes;
using nlohmann::json;

json RecordJson(const std::optional<Record>& r) {
  return r ? json(HexBytes(r->bytes)) : json(nullptr);
}

json GuidJson(const std::optional<Guid>& g) { return g ? json(GuidText(*g)) : json(nullptr); }

json OptionalByte(std::optional<uint8_t> value) { return value ? json(*value) : json(nullptr); }

// A run of timer readings as one entry: the first reading's fields, the count and the last value.
json PollingRunJson(const Event* run, size_t count) {
  json j = EventToJson(run[0]);
  j.erase("value");
  j["reads"] = count;
  j["first_value"] = run[0].value;
  j["last_value"] = run[count - 1].value;
  return j;
}

// Calls `each` with every entry of the trace in its form, runs of timer readings as one.
template <typename Each>
void ForEachTraceEntry(const std::vector<Event>& events, TraceForm form, Each each) {
  for (size_t i = 0; i < events.size();) {
    const size_t run = TraceRun(events, i, form);
    each(run > 1 ? PollingRunJson(&events[i], run) : EventToJson(events[i]));
    i += run;
  }
}

json TraceJson(const std::vector<Event>& events, TraceForm form) {
  json trace = json::array();
  ForEachTraceEntry(events, form, [&](json entry) { trace.push_back(std::move(entry)); });
  return trace;
}

json RecordsJson(const Records& rec) {
  return {{"header", RecordJson(rec.header)},     {"platform", RecordJson(rec.platform)},
          {"mode", RecordJson(rec.mode)},         {"memory", RecordJson(rec.memory)},
          {"array", RecordJson(rec.array)},       {"descriptor", RecordJson(rec.descriptor)},
          {"s3_buffer", RecordJson(rec.s3Buffer)}};
}

// Each field of a record by name, as {offset, size, value} and its unit where it has one:
// the value a number, or for byte arrays the list of bytes.
json FieldsJson(const RecordLayout& layout, const std::optional<Record>& record) {
  if (!record) return nullptr;
  json fields = json::object();
  for (const Field& f : layout.fields) {
    const uint8_t* at = record->bytes.data() + f.offset;
    json value = f.kind == FieldKind::Bytes ? json(std::vector<uint8_t>(at, at + f.size))
                                            : json(LittleEndian(at, f.size));
    json& field = fields[f.name] = {{"offset", f.offset}, {"size", f.size}, {"value", value}};
    if (f.unit != nullptr) field["unit"] = f.unit;
  }
  return fields;
}

json AllFieldsJson(const Records& records) {
  json fields = json::object();
  for (const RecordLayout* layout : AllLayouts())
    fields[layout->key] = FieldsJson(*layout, *RecordByKey(records, layout->key));
  return fields;
}

// Each record's field names in offset order: the objects of `fields` keep no order.
json FieldOrderJson() {
  json order = json::object();
  for (const RecordLayout* layout : AllLayouts()) {
    json names = json::array();
    for (const Field& f : layout->fields) names.push_back(f.name);
    order[layout->key] = std::move(names);
  }
  return order;
}

json ViolationPlacesJson(const Report& r) {
  json places = json::array();
  for (size_t i = 0; i < r.violationPcs.size(); ++i)
    places.push_back({{"pc", r.violationPcs[i]},
                      {"where", i < r.violationWhere.size() && !r.violationWhere[i].empty()
                                    ? json(r.violationWhere[i])
                                    : json(nullptr)}});
  return places;
}

json MsrWritesJson(const std::vector<Event>& trace) {
  json writes = json::array();
  for (const Event& e : trace)
    if (e.kind == EventKind::Wrmsr)
      writes.push_back({{"index", e.address}, {"value", e.value}, {"pc", e.pc}});
  return writes;
}

json BoardWritesJson(const std::vector<BoardWrite>& written) {
  json writes = json::array();
  for (const BoardWrite& w : written) writes.push_back({{"offset", w.offset}, {"value", w.value}});
  return writes;
}

json MetricsJson(const Metrics& m) {
  return {
      {"instructions", m.instructions}, {"instructions_outside_poll", m.instructionsOutsidePoll},
      {"stack_peak", m.stackPeak},      {"image_size", m.imageSize},
      {"timer_reads", m.timerReads},    {"virtual_us", m.virtualUs}};
}

json DebuggerChangesJson(const std::vector<DebuggerChange>& changes) {
  json list = json::array();
  for (const DebuggerChange& c : changes) {
    if (c.registerName.empty())
      list.push_back({{"kind", "memory"}, {"address", c.address}, {"bytes", image::HexBytes(c.bytes)}});
    else
      list.push_back({{"kind", "register"}, {"register", c.registerName}, {"bytes", image::HexBytes(c.bytes)}});
  }
  return list;
}

// Everything of the report but the trace, which the callers add or write.
json ReportWithoutTrace(const Report& r) {
  return {
      {"status", r.status ? json(*r.status) : json(nullptr)},
      {"installed", r.installed},
      {"header_address", r.headerAddress ? json(*r.headerAddress) : json(nullptr)},
      {"records", RecordsJson(r.records)},
      {"fields", AllFieldsJson(r.records)},
      {"field_order", FieldOrderJson()},
      {"strap_id", OptionalByte(BoardWindowWrite(r, kStrapIdOffset))},
      {"board_mode", OptionalByte(BoardWindowWrite(r, kBoardModeOffset))},
      {"msr_writes", MsrWritesJson(r.trace)},
      {"descriptor_guid", GuidJson(r.descriptorGuid)},
      {"services_pointer", r.servicesPointer},
      {"mm7", r.mm7},
      {"load_address", r.loadAddress},
      {"relocation_delta", r.relocationDelta},
      {"file_handle", r.fileHandle},
      {"board_window_writes", BoardWritesJson(r.boardWindowWrites)},
      {"metrics", MetricsJson(r.metrics)},
      {"violations", r.violations},
      {"violation_places", ViolationPlacesJson(r)},
      {"notes", r.notes},
      {"debugger_changes", DebuggerChangesJson(r.debuggerChanges)},
  };
}

// Writes `entry` as dump(2) writes an element of an array that is a member of the top object.
void WriteTraceEntry(std::ostream& out, const json& entry) {
  std::istringstream lines(entry.dump(2));
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) out << "\n";
    out << "    " << line;
    first = false;
  }
}

}  // namespace

json ReportToJson(const Report& r, TraceForm form) {
  json j = ReportWithoutTrace(r);
  j["trace"] = TraceJson(r.trace, form);
  return j;
}

// The trace is written entry by entry: a hostile boot's million events would take gigabytes
// as one document in memory.
void WriteReportJson(std::ostream& out, const Report& r, TraceForm form) {
  json j = ReportWithoutTrace(r);
  j["trace"] = "\x01trace\x01";
  const std::string mark = j["trace"].dump();
  const std::string text = j.dump(2);
  const size_t at = text.find(mark);
  out << text.substr(0, at);
  if (r.trace.empty()) {
    out << "[]";
  } else {
    out << "[\n";
    bool first = true;
    ForEachTraceEntry(r.trace, form, [&](const json& entry) {
      if (!first) out << ",\n";
      WriteTraceEntry(out, entry);
      first = false;
    });
    out << "\n  ]";
  }
  out << text.substr(at + mark.size()) << "\n";
}

}  // namespace emu
