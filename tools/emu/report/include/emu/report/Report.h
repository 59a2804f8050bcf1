// What one boot did: the module's status, the installed policy records read back from
// guest memory, every outside effect in order, metrics and violations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/base/Guid.h"
#include "emu/base/Status.h"
#include "emu/report/Event.h"

namespace emu {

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

// A change a debugger made to the guest during the boot: bytes written to memory or a value
// given to a register.
struct DebuggerChange {
  std::string registerName;    // "" for memory; else the register ("eax", "st0", ...)
  uint32_t address = 0;        // memory: where the bytes went
  std::vector<uint8_t> bytes;  // memory: the bytes written; a register: its new value,
                               // little-endian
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
  // What gdb changed, in order: with any, the outputs need not follow from the scenario alone.
  std::vector<DebuggerChange> debuggerChanges;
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

// 0 when the run returned with no violation, 1 otherwise.
int ExitStatus(const Report& r);

}  // namespace emu
