// The board a boot runs on: every input the emulated board and foundation give the guest.
// Parsed strictly from JSON: an unknown key, a wrong type or an out-of-range value is an
// error naming its JSON path.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/Guid.h"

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
  std::vector<Variable> variables;
  std::vector<HobEntry> hobs;
  std::optional<std::vector<uint8_t>> rawHobList;
  uint32_t hobListStatus = 0;
  std::vector<Fault> faults;
};

// The most HOB-list bytes the foundation area holds.
constexpr size_t kMaxHobListSize = 0xF000;

// A relative `variable_store` path is taken from baseDirectory (LoadScenarioFile: the
// scenario file's directory; "" here: the current directory).
Scenario ParseScenario(const nlohmann::json& j, const std::string& baseDirectory = "");
// Also refuses a key given twice in one object.
Scenario LoadScenarioFile(const std::string& path);

// The scenario with every key at its value, as a file ParseScenario reads back to the same
// scenario; load_address only where the scenario named it (without it a TE image runs where
// it runs unrelocated). A variable is written as a size, its most common byte and the other
// bytes (or as hex data when that is shorter).
nlohmann::json ScenarioToJson(const Scenario& s);

// True when a later variable has the same name and GUID: the service finds that one.
bool VariableShadowed(const Scenario& s, size_t i);

struct Report;
// Hints for the scenario's author from one boot of it: variables the module never asked
// for, GUID-extension HOBs it does not look for, a board-table HOB after the first.
std::vector<std::string> ScenarioNotes(const Scenario& s, const Report& r);

// The HOB list bytes the foundation hands out: `raw_hob_list` as given, or the `hobs`
// entries followed by an end-of-list HOB.
std::vector<uint8_t> BuildHobList(const Scenario& s);

}  // namespace emu
