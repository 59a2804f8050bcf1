// One outside effect of a boot (a foundation call, a port or MMIO access, CPUID, WRMSR, a CPU
// I/O PPI read), and its two forms: the readable line and the JSON object, both written from
// one description of each kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "emu/base/Guid.h"

namespace emu {

enum class EventKind : uint8_t {
  LocatePpi,     // guid, instance (address), descriptor (pointerArgument), status
  GetVariable,   // name, guid, attributes (pointerArgument), size (value: DataSize passed in),
                 // data (hasBuffer), status
  GetHobList,    // status
  AllocatePool,  // size (value), status
  InstallPpi,    // guid, status
  IoRead,        // port (address), width, value
  IoWrite,
  MmioRead,  // address, width, value
  MmioWrite,
  Cpuid,          // leaf (address)
  Wrmsr,          // index (address), value (EDX:EAX)
  CpuIoIoRead32,  // this (pointerArgument), port (address), value
  CpuIoMemRead8,  // this (pointerArgument), address, value
};
constexpr size_t kEventKindCount = static_cast<size_t>(EventKind::CpuIoMemRead8) + 1;
// "LocatePpi", "IoRead", ...
const char* EventName(EventKind kind);

struct Event {
  EventKind kind{};
  uint8_t width = 0;       // bits, for IoRead/IoWrite/MmioRead/MmioWrite
  bool hasBuffer = false;  // GetVariable: a data buffer was passed
  uint32_t status = 0;     // foundation calls
  uint64_t address = 0;    // port, address, MSR index, CPUID leaf or LocatePpi instance
  uint64_t value = 0;
  uint32_t pointerArgument = 0;  // LocatePpi's Descriptor, GetVariable's Attributes, CPU I/O's This
  std::optional<Guid> guid;      // LocatePpi, GetVariable, InstallPpi; empty when unreadable
  std::string name;              // GetVariable
  uint32_t pc = 0;    // the image instruction that caused it (for a foundation call, the call)
  std::string where;  // its function and source line, when the module's ELF is known
};

// One event as the readable report describes it ("port 0x0073 8-bit 0x00").
std::string DescribeEvent(const Event& e);
// One event as the JSON report lists it: {event, its fields, status for a foundation call,
// pc, where}.
nlohmann::json EventToJson(const Event& e);

// How the trace is shown: every event, or each run of back-to-back readings of the timer
// port as one entry.
enum class TraceForm { Full, Collapsed };
// The number of events from trace[i] on that are shown as one (1 unless a polling run starts).
size_t TraceRun(const std::vector<Event>& trace, size_t i, TraceForm form);

}  // namespace emu
