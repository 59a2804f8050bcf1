// What one boot did: the module's status, the installed policy records read back from
// guest memory, every outside effect in order, metrics and violations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "emu/Guid.h"
#include "emu/Status.h"

namespace emu {

enum class EventKind : uint8_t {
  LocatePpi,      // guid, instance (address), status
  GetVariable,    // name, guid, size (value: DataSize passed in), data (hasBuffer), status
  GetHobList,     // status
  AllocatePool,   // size (value), status
  InstallPpi,     // guid, status
  IoRead,         // port (address), width, value
  IoWrite,
  MmioRead,       // address, width, value
  MmioWrite,
  Cpuid,          // leaf (address)
  Wrmsr,          // index (address), value (EDX:EAX)
  CpuIoIoRead32,  // port (address), value
  CpuIoMemRead8,  // address, value
};
const char* EventName(EventKind kind);

struct Event {
  EventKind kind{};
  uint8_t width = 0;       // bits, for IoRead/IoWrite/MmioRead/MmioWrite
  bool hasBuffer = false;  // GetVariable: a data buffer was passed
  uint32_t status = 0;     // foundation calls
  uint64_t address = 0;    // port, address, MSR index, CPUID leaf or LocatePpi instance
  uint64_t value = 0;
  std::optional<Guid> guid;  // LocatePpi, GetVariable, InstallPpi; empty when unreadable
  std::string name;          // GetVariable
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
  uint64_t instructions = 0;              // executed inside the image
  uint64_t instructionsOutsidePoll = 0;   // less those between back-to-back timer reads
  uint32_t stackPeak = 0;                 // bytes below the entry stack pointer ever written
  uint32_t imageSize = 0;                 // TE file size
  uint64_t timerReads = 0;
  uint64_t virtualUs = 0;                 // timer ticks advanced, in microseconds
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
  uint32_t relocationDelta = 0;
  uint32_t fileHandle = 0;
  std::vector<Event> trace;
  std::vector<BoardWrite> boardWindowWrites;  // write-window offsets, in order
  Metrics metrics;
  std::vector<std::string> violations;
};

nlohmann::json ReportToJson(const Report& r);
std::string FormatReadable(const Report& r);
// 0 when the run returned with no violation, 1 otherwise.
int ExitStatus(const Report& r);

}  // namespace emu
