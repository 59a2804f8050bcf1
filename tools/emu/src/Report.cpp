/*
 * Converts a Report to JSON and holds the small lookups that readers of a report share.
 * ReportToJson gives the policy records twice, as raw hex and decoded field by field, and derives
 * some entries, such as the MSR writes, from the trace. Source places are filled in by
 * AttachSourceLines, which has to run before the conversion if they are to appear in the output.
 * Absent values are written as null, so a key does not vanish when its value is unknown.
 */
#include "emu/Report.h"

#include <nlohmann/json.hpp>

#include "emu/PolicyDecode.h"
#include "emu/Symbols.h"
#include "image/Hex.h"

namespace emu {
namespace {

using image::HexBytes;
using nlohmann::json;

json RecordJson(const std::optional<Record>& r) {
  return r ? json(HexBytes(r->bytes)) : json(nullptr);
}

json GuidJson(const std::optional<Guid>& g) { return g ? json(GuidText(*g)) : json(nullptr); }

// Each kind writes the general Event members under the names that fit it: pointerArgument becomes
// "descriptor", "attributes" or "this", and address becomes "instance", "port", "leaf" or "index".
json EventJson(const Event& e) {
  // The doubled braces matter: nlohmann reads a list of pairs that begin with a string as an
  // object, here one with the single key "event".
  json j = {{"event", EventName(e.kind)}};
  switch (e.kind) {
    case EventKind::LocatePpi:
      j["guid"] = GuidJson(e.guid);
      j["instance"] = e.address;
      j["descriptor"] = e.pointerArgument;
      break;
    case EventKind::GetVariable:
      j["name"] = e.name;
      j["guid"] = GuidJson(e.guid);
      j["attributes"] = e.pointerArgument;
      j["size"] = e.value;
      j["data"] = e.hasBuffer;
      break;
    case EventKind::GetHobList:
      break;
    case EventKind::AllocatePool:
      j["size"] = e.value;
      break;
    case EventKind::InstallPpi:
      j["guid"] = GuidJson(e.guid);
      break;
    case EventKind::IoRead:
    case EventKind::IoWrite:
      j["port"] = e.address;
      j["width"] = e.width;
      j["value"] = e.value;
      break;
    case EventKind::MmioRead:
    case EventKind::MmioWrite:
      j["address"] = e.address;
      j["width"] = e.width;
      j["value"] = e.value;
      break;
    case EventKind::Cpuid:
      j["leaf"] = e.address;
      break;
    case EventKind::Wrmsr:
      j["index"] = e.address;
      j["value"] = e.value;
      break;
    case EventKind::CpuIoIoRead32:
      j["this"] = e.pointerArgument;
      j["port"] = e.address;
      j["value"] = e.value;
      break;
    case EventKind::CpuIoMemRead8:
      j["this"] = e.pointerArgument;
      j["address"] = e.address;
      j["value"] = e.value;
      break;
  }
  // Relies on the order of EventKind: the service calls come first and InstallPpi is the last of
  // them. A kind placed before it would get a status, and a service placed after it would not.
  if (e.kind <= EventKind::InstallPpi) j["status"] = e.status;
  j["pc"] = e.pc;
  j["where"] = e.where.empty() ? json(nullptr) : json(e.where);
  return j;
}

// A run of timer readings as one entry: the first reading's fields, the count and the last value.
json PollingRunJson(const Event* run, size_t count) {
  json j = EventJson(run[0]);
  // One value cannot stand for the whole run, so it gives way to the count and the two end values.
  // The pc and place kept are those of the first reading.
  j.erase("value");
  j["reads"] = count;
  j["first_value"] = run[0].value;
  j["last_value"] = run[count - 1].value;
  return j;
}

// Each field of a record as {name, offset, size, value}: a number, or for byte arrays the
// list of bytes.
json FieldsJson(const RecordLayout& layout, const std::optional<Record>& record) {
  // Null says that there was no record.
  if (!record) return nullptr;
  json fields = json::array();
  for (const Field& f : layout.fields) {
    const uint8_t* at = record->bytes.data() + f.offset;
    // A byte vector becomes a JSON array of numbers. Pointers take the other branch and appear as
    // plain numbers, without the arrow of the text form.
    json value = f.kind == FieldKind::Bytes ? json(std::vector<uint8_t>(at, at + f.size))
                                            : json(LittleEndian(at, f.size));
    fields.push_back(
        {{"name", f.name}, {"offset", f.offset}, {"size", f.size}, {"value", std::move(value)}});
  }
  return fields;
}

json OptionalByte(std::optional<uint8_t> value) { return value ? json(*value) : json(nullptr); }

}  // namespace

// Indexed by the enum's value with no range check, so the names must stand in the order of
// EventKind and a new kind needs its name at the same position.
const char* EventName(EventKind kind) {
  static constexpr const char* kNames[] = {
      "LocatePpi", "GetVariable",   "GetHobList",   "AllocatePool", "InstallPpi",
      "IoRead",    "IoWrite",       "MmioRead",     "MmioWrite",    "Cpuid",
      "Wrmsr",     "CpuIoIoRead32", "CpuIoMemRead8"};
  return kNames[static_cast<int>(kind)];
}

// Accepts the key of each layout, and "s3_buffer", which has no layout. ReportToJson dereferences
// the result for every layout, so a new layout needs a branch here too.
const std::optional<Record>* RecordByKey(const Records& records, const std::string& key) {
  if (key == "descriptor") return &records.descriptor;
  if (key == "header") return &records.header;
  if (key == "platform") return &records.platform;
  if (key == "mode") return &records.mode;
  if (key == "memory") return &records.memory;
  if (key == "array") return &records.array;
  if (key == "s3_buffer") return &records.s3Buffer;
  return nullptr;
}

// Goes from the last byte down, so 78 56 34 12 gives 0x12345678. It holds at most 8 bytes; with
// more, the high ones are shifted out.
uint64_t LittleEndian(const uint8_t* at, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) value = value << 8 | at[i];
  return value;
}

// The last matching entry wins: with writes of 1 and then 2 to one offset the result is 2. No
// value means that the offset was not written, which differs from a write of 0.
std::optional<uint8_t> BoardWindowWrite(const Report& r, uint8_t offset) {
  std::optional<uint8_t> value;
  for (const BoardWrite& w : r.boardWindowWrites)
    if (w.offset == offset) value = w.value;
  return value;
}

// Run addresses are turned back into link addresses with the relocation delta before the lookup,
// because the symbols are searched by link address. A pc of 0 means no known place and is left
// without text.
void AttachSourceLines(Report& r, const Symbols& symbols, uint32_t runEntry) {
  const uint32_t delta = symbols.RelocationDelta(runEntry);
  auto where = [&](uint32_t pc) { return symbols.Find(Symbols::LinkAddress(pc, delta)).Text(); };
  for (Event& e : r.trace)
    if (e.pc) e.where = where(e.pc);
  // Rebuilt from empty so that entry i belongs to violationPcs[i], even if this is called a second
  // time.
  r.violationWhere.clear();
  for (uint32_t pc : r.violationPcs) r.violationWhere.push_back(pc ? where(pc) : "");
}

// Tells how many events from index i make one entry of the output. The result is at least 1, so a
// caller that steps by it always moves on; i must lie inside the trace. A run of two returns 1,
// and the second reading then gets its own entry.
size_t TraceRun(const std::vector<Event>& trace, size_t i, TraceForm form) {
  // Runs of back-to-back timer readings at least this long are shown as one.
  constexpr size_t kCollapsedRun = 3;
  const Event& e = trace[i];
  size_t run = 1;
  while (form == TraceForm::Collapsed && e.kind == EventKind::CpuIoIoRead32 &&
         i + run < trace.size() && trace[i + run].kind == EventKind::CpuIoIoRead32 &&
         trace[i + run].address == e.address)
    ++run;
  return run >= kCollapsedRun ? run : 1;
}

json ReportToJson(const Report& r, TraceForm form) {
  json trace = json::array();
  for (size_t i = 0; i < r.trace.size();) {
    const size_t run = TraceRun(r.trace, i, form);
    trace.push_back(run > 1 ? PollingRunJson(&r.trace[i], run) : EventJson(r.trace[i]));
    i += run;
  }
  json fields = json::object();
  // Keyed by layout name, so the decoded fields can be matched with the raw bytes under "records".
  for (const RecordLayout* layout : AllLayouts())
    fields[layout->key] = FieldsJson(*layout, *RecordByKey(r.records, layout->key));
  json places = json::array();
  // violationWhere may be shorter than violationPcs when no source lines were attached; those
  // places get null.
  for (size_t i = 0; i < r.violationPcs.size(); ++i)
    places.push_back({{"pc", r.violationPcs[i]},
                      {"where", i < r.violationWhere.size() && !r.violationWhere[i].empty()
                                    ? json(r.violationWhere[i])
                                    : json(nullptr)}});
  // Picked out of the trace, so a reader need not search it; the same writes also remain there.
  json msrWrites = json::array();
  for (const Event& e : r.trace)
    if (e.kind == EventKind::Wrmsr)
      msrWrites.push_back({{"index", e.address}, {"value", e.value}, {"pc", e.pc}});
  json boardWrites = json::array();
  for (const BoardWrite& w : r.boardWindowWrites)
    boardWrites.push_back({{"offset", w.offset}, {"value", w.value}});
  const Records& rec = r.records;
  return {
      {"status", r.status ? json(*r.status) : json(nullptr)},
      {"installed", r.installed},
      {"header_address", r.headerAddress ? json(*r.headerAddress) : json(nullptr)},
      {"records",
       {{"header", RecordJson(rec.header)},
        {"platform", RecordJson(rec.platform)},
        {"mode", RecordJson(rec.mode)},
        {"memory", RecordJson(rec.memory)},
        {"array", RecordJson(rec.array)},
        {"descriptor", RecordJson(rec.descriptor)},
        {"s3_buffer", RecordJson(rec.s3Buffer)}}},
      {"fields", std::move(fields)},
      {"strap_id", OptionalByte(BoardWindowWrite(r, kStrapIdOffset))},
      {"board_mode", OptionalByte(BoardWindowWrite(r, kBoardModeOffset))},
      {"msr_writes", std::move(msrWrites)},
      {"descriptor_guid", GuidJson(r.descriptorGuid)},
      {"services_pointer", r.servicesPointer},
      {"mm7", r.mm7},
      {"load_address", r.loadAddress},
      {"relocation_delta", r.relocationDelta},
      {"file_handle", r.fileHandle},
      {"trace", std::move(trace)},
      {"board_window_writes", std::move(boardWrites)},
      {"metrics",
       {{"instructions", r.metrics.instructions},
        {"instructions_outside_poll", r.metrics.instructionsOutsidePoll},
        {"stack_peak", r.metrics.stackPeak},
        {"image_size", r.metrics.imageSize},
        {"timer_reads", r.metrics.timerReads},
        {"virtual_us", r.metrics.virtualUs}}},
      {"violations", r.violations},
      {"violation_places", std::move(places)},
      {"notes", r.notes},
  };
}

// The value of the status does not count: a module that returned an error code still gives 0 as
// long as there are no violations. Not returning at all gives 1.
int ExitStatus(const Report& r) { return r.status && r.violations.empty() ? 0 : 1; }

}  // namespace emu
