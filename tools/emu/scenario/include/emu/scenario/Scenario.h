// The board a boot runs on: every input the emulated board and foundation give the guest
// (read from JSON by emu/scenario/Read.h, written back by emu/scenario/Print.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/base/Guid.h"

namespace emu {

class ScenarioError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// The foundation services whose calls a scenario can make fail.
enum class Service { LocatePpi, GetVariable, GetHobList, AllocatePool, InstallPpi };
constexpr int kServiceCount = 5;
const char* ServiceName(Service service);

struct CpuidLeaf1 {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// `width` bytes (8, 16 or 32 bits) little-endian at `reg` of one function's config space.
struct PciSetting {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  uint16_t reg = 0;
  uint8_t width = 0;
  uint32_t value = 0;
};

// One byte of a byte-addressed bank (board read window, CMOS).
struct ByteSetting {
  uint8_t offset = 0;
  uint8_t value = 0;
};

// The ACPI timer is a 24-bit counter; it wraps.
constexpr uint32_t kAcpiTimerMask = 0xFFFFFF;

struct AcpiTimer {
  bool present = true;
  uint32_t start = 0;  // the first reading
  uint32_t ticksPerRead = 3;
  // When not empty, the ticks added after successive reads in place of ticksPerRead: the
  // entries in turn, from the first again after the last.
  std::vector<uint32_t> ticksPattern;
};

struct Variable {
  std::string name;
  Guid guid{};
  std::vector<uint8_t> data;  // `data`, or `size` bytes of `pattern`, with `bytes` set on top
};

// One entry of `hobs`; the list bytes are built by BuildHobList.
struct HobEntry {
  uint16_t type = 0;
  std::optional<Guid> guid;  // GUID-extension HOBs only
  std::vector<uint8_t> data;
  std::optional<uint16_t> length;  // exact HobLength instead of the natural one
};

struct Fault {
  Service service = Service::LocatePpi;
  uint32_t call = 1;  // the call-th call of the service, from 1
  uint32_t status = 0;
  bool afterWork = false;  // the service does its work, then answers status whatever it is
};

constexpr uint32_t kDefaultLoadAddress = 0xFFFC0000;
constexpr uint64_t kDefaultInstructionBudget = 100'000'000;

struct Scenario {
  uint32_t loadAddress = kDefaultLoadAddress;
  bool loadAddressGiven = false;  // the scenario named load_address
  uint32_t fileHandle = 0;
  uint64_t instructionBudget = kDefaultInstructionBudget;
  CpuidLeaf1 cpuid;
  std::vector<PciSetting> pci;
  std::vector<uint8_t> gpioHigh;
  std::vector<ByteSetting> boardWindow;
  std::vector<ByteSetting> cmos;
  AcpiTimer acpiTimer;
  std::optional<std::vector<uint8_t>> tpmAccess;  // absent: no TPM, reads give 0xFF
  bool variableService = true;
  std::vector<Variable> variables;  // the store's first, then the `variables` entries
  size_t storeVariables = 0;        // how many of `variables` came from variable_store
  std::vector<HobEntry> hobs;
  std::optional<std::vector<uint8_t>> rawHobList;
  uint32_t hobListStatus = 0;
  std::vector<Fault> faults;
};

// True when a later variable has the same name and GUID: the service finds that one.
bool VariableShadowed(const Scenario& s, size_t i);

}  // namespace emu
