// The one description of each event kind: its name and its fields in order, each with its
// JSON key, the Event member it is kept in and how the readable line shows it.
#include "emu/report/Event.h"

#include <array>
#include <iterator>
#include <nlohmann/json.hpp>

#include "Text.h"
#include "emu/base/Status.h"

namespace emu {
namespace {

using nlohmann::json;
using report_text::Format;
using report_text::HexValue;

// The Event member a field is kept in.
enum class Slot { Guid, Name, Address, Value, Width, Buffer, Status, Pointer };
// How the readable line shows a field.
enum class Shown {
  Decimal,
  Hex1,  // a hex value of 1, 2, 4 or 8 bytes
  Hex2,
  Hex4,
  Hex8,
  HexOfWidth,  // a hex value of the access's width
  Bits,        // "8-bit"
  Quoted,
  Guid,
  Buffer,    // "with buffer" or "no buffer"
  Status,    // "0x80000005 EFI_BUFFER_TOO_SMALL"
  JsonOnly,  // a pointer argument, in the JSON report only
};
// The slot selects the value for both reports, while shown shapes only the readable line. The text
// in before is printed even for a JsonOnly field, so such a field must leave it empty.
struct FieldPart {
  const char* key;
  Slot slot;
  Shown shown;
  const char* before;  // the readable line's text before the field
};
// The order of fields is the order on the readable line; in JSON they are found by key.
struct KindDescription {
  const char* name;
  std::vector<FieldPart> fields;
};

// Fits only after another field, since its text starts with a space. GetHobList has no field
// before the status and so spells out its own.
const FieldPart kStatus{"status", Slot::Status, Shown::Status, " -> "};
// The width is kept in bits and must belong to the same event as the value, because HexOfWidth
// sizes the value from it.
const FieldPart kPortAccess[] = {{"port", Slot::Address, Shown::Hex2, "port "},
                                 {"width", Slot::Width, Shown::Bits, " "},
                                 {"value", Slot::Value, Shown::HexOfWidth, " "}};
const FieldPart kMmioAccess[] = {{"address", Slot::Address, Shown::Hex4, ""},
                                 {"width", Slot::Width, Shown::Bits, " "},
                                 {"value", Slot::Value, Shown::HexOfWidth, " "}};

// In EventKind order.
const std::array<KindDescription, kEventKindCount>& Kinds() {
  // Entries are found by position, so a new EventKind needs its entry at the same index. Too many
  // entries fail to compile, but a missing one leaves the last entry with a null name and no
  // fields.
  static const std::array<KindDescription, kEventKindCount> kinds = {{
      {"LocatePpi",
       {{"guid", Slot::Guid, Shown::Guid, ""},
        {"instance", Slot::Address, Shown::Decimal, " instance "},
        {"descriptor", Slot::Pointer, Shown::JsonOnly, ""},
        kStatus}},
      {"GetVariable",
       {{"name", Slot::Name, Shown::Quoted, ""},
        {"guid", Slot::Guid, Shown::Guid, " "},
        {"attributes", Slot::Pointer, Shown::JsonOnly, ""},
        {"size", Slot::Value, Shown::Decimal, " size "},
        {"data", Slot::Buffer, Shown::Buffer, " "},
        kStatus}},
      {"GetHobList", {{"status", Slot::Status, Shown::Status, "-> "}}},
      {"AllocatePool", {{"size", Slot::Value, Shown::Decimal, "size "}, kStatus}},
      {"InstallPpi", {{"guid", Slot::Guid, Shown::Guid, ""}, kStatus}},
      {"IoRead", {std::begin(kPortAccess), std::end(kPortAccess)}},
      {"IoWrite", {std::begin(kPortAccess), std::end(kPortAccess)}},
      {"MmioRead", {std::begin(kMmioAccess), std::end(kMmioAccess)}},
      {"MmioWrite", {std::begin(kMmioAccess), std::end(kMmioAccess)}},
      {"Cpuid", {{"leaf", Slot::Address, Shown::Hex4, "leaf "}}},
      {"Wrmsr",
       {{"index", Slot::Address, Shown::Hex4, "MSR "},
        {"value", Slot::Value, Shown::Hex8, " <- "}}},
      {"CpuIoIoRead32",
       {{"this", Slot::Pointer, Shown::JsonOnly, ""},
        {"port", Slot::Address, Shown::Hex2, "port "},
        {"value", Slot::Value, Shown::Hex4, " -> "}}},
      {"CpuIoMemRead8",
       {{"this", Slot::Pointer, Shown::JsonOnly, ""},
        {"address", Slot::Address, Shown::Hex4, ""},
        {"value", Slot::Value, Shown::Hex1, " -> "}}},
  }};
  return kinds;
}

// The kind is used as an index without a range check, so it must be a real enumerator below
// kEventKindCount.
const KindDescription& KindOf(const Event& e) { return Kinds()[static_cast<size_t>(e.kind)]; }

// Widens the member to 64 bits; hasBuffer becomes 0 or 1.
uint64_t Number(const Event& e, Slot slot) {
  switch (slot) {
    case Slot::Address:
      return e.address;
    case Slot::Value:
      return e.value;
    case Slot::Width:
      return e.width;
    case Slot::Status:
      return e.status;
    case Slot::Buffer:
      return e.hasBuffer;
    case Slot::Pointer:
      return e.pointerArgument;
    case Slot::Guid:
    case Slot::Name:
      break;
  }
  // A GUID or a name has no number. FieldText asks for one before it looks at how the field is
  // shown, so this has to be a harmless value.
  return 0;
}

std::string FieldText(const Event& e, const FieldPart& f) {
  const uint64_t n = Number(e, f.slot);
  switch (f.shown) {
    case Shown::Decimal:
      return std::to_string(n);
    case Shown::Hex1:
      return HexValue(n, 1);
    case Shown::Hex2:
      return HexValue(n, 2);
    case Shown::Hex4:
      return HexValue(n, 4);
    case Shown::Hex8:
      return HexValue(n, 8);
    case Shown::HexOfWidth:
      // Converts bits to bytes: a 32-bit access shows a 4-byte value.
      return HexValue(n, e.width / 8);
    case Shown::Bits:
      return Format("%u-bit", e.width);
    case Shown::Quoted:
      return "\"" + e.name + "\"";
    case Shown::Guid:
      return e.guid ? GuidText(*e.guid) : "(unreadable GUID)";
    case Shown::Buffer:
      return e.hasBuffer ? "with buffer" : "no buffer";
    case Shown::Status:
      return report_text::StatusText(e.status);
    case Shown::JsonOnly:
      break;
  }
  // An empty text keeps JsonOnly fields off the readable line.
  return {};
}

// Chosen by slot alone, so a status, address or width goes out as a plain number however the
// readable line shows it. A GUID that is absent becomes null.
json FieldJson(const Event& e, const FieldPart& f) {
  switch (f.slot) {
    case Slot::Guid:
      return e.guid ? json(GuidText(*e.guid)) : json(nullptr);
    case Slot::Name:
      return e.name;
    case Slot::Buffer:
      return e.hasBuffer;
    default:
      return Number(e, f.slot);
  }
}

}  // namespace

const char* EventName(EventKind kind) { return Kinds()[static_cast<size_t>(kind)].name; }

// Joins the fields with their leading texts: an AllocatePool of 64 bytes gives "size 64 -> " and
// then the status text.
std::string DescribeEvent(const Event& e) {
  std::string text;
  for (const FieldPart& f : KindOf(e).fields) text += f.before + FieldText(e, f);
  return text;
}

// The keys event, pc and where are shared by the kinds, so no field may use them: pc and where
// would overwrite it. The JSON report's timer runs also rely on the key "value", which they
// replace with a first and a last value.
json EventToJson(const Event& e) {
  json j = {{"event", EventName(e.kind)}};
  for (const FieldPart& f : KindOf(e).fields) j[f.key] = FieldJson(e, f);
  j["pc"] = e.pc;
  j["where"] = e.where.empty() ? json(nullptr) : json(e.where);
  return j;
}

// Returns how many events from i on make one entry. Callers advance by the result, so it must be
// at least 1, and i must be inside the trace. Only kind and port are compared; values and places
// may differ within a run.
size_t TraceRun(const std::vector<Event>& trace, size_t i, TraceForm form) {
  // Runs of back-to-back timer readings at least this long are shown as one.
  constexpr size_t kCollapsedRun = 3;
  const Event& e = trace[i];
  size_t run = 1;
  while (form == TraceForm::Collapsed && e.kind == EventKind::CpuIoIoRead32 &&
         i + run < trace.size() && trace[i + run].kind == EventKind::CpuIoIoRead32 &&
         trace[i + run].address == e.address)
    ++run;
  // Four readings of one port in a row give 4. Two give 1, and the next call, starting at the
  // second, gives 1 again, so both are shown singly.
  return run >= kCollapsedRun ? run : 1;
}

}  // namespace emu
