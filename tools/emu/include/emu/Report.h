// What one boot did: the module's status, the installed policy records read back from
// guest memory, every outside effect in order, metrics and violations.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "emu/Guid.h"
#include "emu/Status.h"

namespace emu {

class Symbols;
struct Provenance;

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

// A record read back from guest memory at the end of the run.
struct Record {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

struct Records {
  std::optional<Record> descriptor;  // the descriptor passed to InstallPpi
  std::optional<Record> header;      // MemoryInitPolicyPpi at the descriptor's Ppi
  std::optional<Record> platform;
  std::optional<Record> mode;
  std::optional<Record> memory;
  std::optional<Record> array;
  std::optional<Record> s3Buffer;  // the whole pool block the header's S3 pointer starts
};

struct Metrics {
  uint64_t instructions = 0;             // executed inside the image
  uint64_t instructionsOutsidePoll = 0;  // less those between back-to-back timer reads
  uint32_t stackPeak = 0;                // bytes below the entry stack pointer ever written
  uint32_t imageSize = 0;                // TE file size
  uint64_t timerReads = 0;
  uint64_t virtualUs = 0;  // timer ticks advanced, in microseconds
};

struct BoardWrite {
  uint8_t offset = 0;
  uint8_t value = 0;
};

struct Report {
  std::optional<uint32_t> status;  // EAX at the return; empty when the run never returned
  bool installed = false;          // an InstallPpi call was accepted
  std::optional<uint32_t> headerAddress;
  Records records;
  std::optional<Guid> descriptorGuid;
  uint32_t servicesPointer = 0;
  uint64_t mm7 = 0;
  uint32_t loadAddress = 0;
  std::string loadAddressSource;  // what chose loadAddress ("--base", ...), for the readable form
  int32_t relocationDelta = 0;    // where the image runs less where it was built to run
  uint32_t fileHandle = 0;
  std::vector<Event> trace;
  std::vector<BoardWrite> boardWindowWrites;  // write-window offsets, in order
  Metrics metrics;
  std::vector<std::string> violations;
  std::vector<uint32_t> violationPcs;       // the image instruction at each violation, same order
  std::vector<std::string> violationWhere;  // its function and source line, when known
  std::vector<std::string> notes;  // hints about the scenario (inputs the module never used)
};

// Board-window write offsets of the board's protocol.
constexpr uint8_t kBoardModeOffset = 0xC0;
constexpr uint8_t kStrapIdOffset = 0xC5;

// A record by its report key ("header", "platform", ..., "descriptor", "s3_buffer"); nullptr
// for an unknown key.
const std::optional<Record>* RecordByKey(const Records& records, const std::string& key);
// The little-endian value of `size` (at most 8) bytes at `at`.
uint64_t LittleEndian(const uint8_t* at, size_t size);

// The value last written at a write-window offset, if any.
std::optional<uint8_t> BoardWindowWrite(const Report& r, uint8_t offset);

// Gives every event and violation the function and source line of its pc, read from the
// module's symbols; `runEntry` is where the entry point ran (the relocation delta follows).
void AttachSourceLines(Report& r, const Symbols& symbols, uint32_t runEntry);

// How the trace is shown: every event, or each run of back-to-back readings of the timer
// port as one entry.
enum class TraceForm { Full, Collapsed };
// The number of events from trace[i] on that are shown as one (1 unless a polling run starts).
size_t TraceRun(const std::vector<Event>& trace, size_t i, TraceForm form);

// One event as the readable report describes it ("port 0x0073 8-bit 0x00").
std::string DescribeEvent(const Event& e);

nlohmann::json ReportToJson(const Report& r, TraceForm form = TraceForm::Full);
// `from`, when given, adds where each policy field came from and the inverse map.
std::string FormatReadable(const Report& r, TraceForm form = TraceForm::Collapsed,
                           const Provenance* from = nullptr);
// 0 when the run returned with no violation, 1 otherwise.
int ExitStatus(const Report& r);

}  // namespace emu
