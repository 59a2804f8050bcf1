// The inputs explain finds and the changes of each: scenario bytes by family, device values
// as the first boot's trace shows them read.
#include "Inputs.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include "emu/board/MemoryMap.h"
#include "emu/platform/DeviceMap.h"
#include "emu/report/PolicyDecode.h"
#include "image/Guids.h"
#include "image/Hex.h"

namespace emu::explain {

using image::Hex;

std::vector<std::string> RecordKeys() {
  std::vector<std::string> keys;
  for (const RecordLayout* layout : AllLayouts()) keys.push_back(layout->key);
  keys.push_back("s3_buffer");
  return keys;
}

uint8_t ChangedByte(uint8_t value, size_t change) {
  switch (change) {
    case 0:
      return value ^ 0x01;
    case 1:
      return value ^ 0xFF;
    default:
      return value == 0 ? 4 : 0;
  }
}

size_t Inputs::Add(std::string family, int64_t index) {
  p_.inputs.push_back({std::move(family), index});
  return p_.inputs.size() - 1;
}

void Inputs::AddBytes(const std::string& family, size_t count, bool variable,
                      std::function<void(Scenario&, size_t index, size_t change)> set) {
  p_.byteFamilies.push_back({family, count, variable});
  for (size_t i = 0; i < count; ++i) {
    const size_t input = Add(family, static_cast<int64_t>(i));
    for (size_t c = 0; c < kByteChanges; ++c)
      changes.push_back({input, [set, i, c](Scenario& s) { set(s, i, c); }});
  }
}

void Inputs::AddValue(std::string family, unsigned bytes, uint64_t value,
                      std::function<void(Scenario&, uint64_t changed)> set) {
  const size_t input = Add(std::move(family));
  for (unsigned b = 0; b < bytes; ++b)
    for (size_t c = 0; c < kByteChanges; ++c) {
      const uint64_t byte = value >> (8 * b) & 0xFF;
      const uint64_t changed =
          (value & ~(uint64_t{0xFF} << (8 * b))) | uint64_t{ChangedByte(byte, c)} << (8 * b);
      changes.push_back({input, [set, changed](Scenario& s) { set(s, changed); }});
    }
}

std::string VariableFamily(const Scenario& s, size_t i) {
  const Variable& v = s.variables[i];
  for (size_t k = 0; k < s.variables.size(); ++k)
    if (k != i && !VariableShadowed(s, k) && s.variables[k].name == v.name)
      return v.name + " " + GuidText(v.guid);
  return v.name;
}

namespace {

// "board-table HOB" for the first HOB of that name (the one the module takes), else "hobs[2]".
std::string HobFamily(const Scenario& s, size_t i) {
  auto boardTable = [&s](size_t k) {
    return s.hobs[k].guid && *s.hobs[k].guid == image::kBoardTableHobGuid;
  };
  bool first = boardTable(i);
  for (size_t k = 0; k < i && first; ++k) first = !boardTable(k);
  return first ? "board-table HOB" : "hobs[" + std::to_string(i) + "]";
}

// "config 0:31:0 0x44".
std::string ConfigName(const ConfigRegister& r) {
  std::ostringstream name;
  name << "config " << unsigned{r.bus} << ":" << unsigned{r.device} << ":" << unsigned{r.function}
       << " " << Hex(r.reg, 2);
  return name.str();
}

}  // namespace

void AddScenarioInputs(Inputs& inputs, const Scenario& s) {
  for (size_t i = 0; i < s.variables.size(); ++i)
    if (!VariableShadowed(s, i))
      inputs.AddBytes(VariableFamily(s, i), s.variables[i].data.size(), true,
                      [i](Scenario& c, size_t at, size_t change) {
                        uint8_t& b = c.variables[i].data[at];
                        b = ChangedByte(b, change);
                      });
  if (s.rawHobList) return;
  for (size_t i = 0; i < s.hobs.size(); ++i)
    inputs.AddBytes(HobFamily(s, i), s.hobs[i].data.size(), false,
                    [i](Scenario& c, size_t at, size_t change) {
                      uint8_t& b = c.hobs[i].data[at];
                      b = ChangedByte(b, change);
                    });
}

namespace {

// The device values of the first boot's trace, each added once as an input.
class DeviceInputs {
 public:
  DeviceInputs(Inputs& inputs, const Scenario& s) : inputs_(inputs), s_(s) {}
  void Add(const Event& e);

 private:
  bool First(const std::string& name) { return seen_.insert(name).second; }
  void AddConfig(const Event& e, uint32_t offset);
  void AddBoardWindow(const Event& e, uint8_t offset);
  void AddCmos(const Event& e);
  void AddGpioBank(size_t bank);
  void AddCpuid();
  void AddTpm();
  void AddTimer();

  Inputs& inputs_;
  const Scenario& s_;
  std::set<std::string> seen_;
  uint8_t cmosIndex_ = 0;
};

void DeviceInputs::Add(const Event& e) {
  const auto address = static_cast<uint32_t>(e.address);
  const uint32_t boardRead = kBoardPage + kBoardReadWindow;
  if (e.kind == EventKind::MmioRead && address >= kConfigBase &&
      address - kConfigBase < kConfigSize) {
    AddConfig(e, address - kConfigBase);
  } else if (e.kind == EventKind::MmioRead && address >= boardRead &&
             address < boardRead + kBoardWindowSize) {
    AddBoardWindow(e, static_cast<uint8_t>(address - boardRead));
  } else if (e.kind == EventKind::IoWrite && address == kCmosIndexPort) {
    cmosIndex_ = static_cast<uint8_t>(e.value);
  } else if (e.kind == EventKind::IoRead && address == kCmosDataPort) {
    AddCmos(e);
  } else if (e.kind == EventKind::IoRead) {
    for (size_t bank = 0; bank < std::size(kGpioPorts); ++bank)
      if (address == kGpioPorts[bank] && First("GPIO bank " + std::to_string(bank)))
        AddGpioBank(bank);
  } else if (e.kind == EventKind::Cpuid && First("CPUID")) {
    AddCpuid();
  } else if (e.kind == EventKind::CpuIoMemRead8 && address == kTpmAccessAddress &&
             First("TPM_ACCESS")) {
    AddTpm();
  } else if (e.kind == EventKind::CpuIoIoRead32 && First("CpuIo port " + Hex(address, 4))) {
    AddTimer();
  }
}

void DeviceInputs::AddConfig(const Event& e, uint32_t offset) {
  const ConfigRegister r = ConfigRegisterAt(offset);
  const std::string name = ConfigName(r);
  if (!First(name)) return;
  const auto bytes = static_cast<uint8_t>(e.width / 8);
  inputs_.AddValue(name, bytes, e.value, [r, bytes](Scenario& c, uint64_t changed) {
    c.pci.push_back({r.bus, r.device, r.function, r.reg, static_cast<uint8_t>(bytes * 8),
                     static_cast<uint32_t>(changed)});
  });
}

void DeviceInputs::AddBoardWindow(const Event& e, uint8_t offset) {
  const std::string name = "board window " + Hex(offset, 2);
  if (!First(name)) return;
  inputs_.AddValue(name, 1, e.value, [offset](Scenario& c, uint64_t changed) {
    c.boardWindow.push_back({offset, static_cast<uint8_t>(changed)});
  });
}

void DeviceInputs::AddCmos(const Event& e) {
  const uint8_t offset = cmosIndex_;
  const std::string name = "CMOS " + Hex(offset, 2);
  if (!First(name)) return;
  inputs_.AddValue(name, 1, e.value, [offset](Scenario& c, uint64_t changed) {
    c.cmos.push_back({offset, static_cast<uint8_t>(changed)});
  });
}

void DeviceInputs::AddGpioBank(size_t bank) {
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const auto gpio = static_cast<uint8_t>(bank * 32 + bit);
    // A level has one other value.
    inputs_.AddChange(inputs_.Add(kGpioFamily, gpio), [gpio](Scenario& c) {
      auto& high = c.gpioHigh;
      if (std::find(high.begin(), high.end(), gpio) == high.end())
        high.push_back(gpio);
      else
        high.erase(std::remove(high.begin(), high.end(), gpio), high.end());
    });
  }
}

void DeviceInputs::AddCpuid() {
  using Register = uint32_t CpuidLeaf1::*;
  const std::pair<const char*, Register> registers[] = {{"CPUID eax", &CpuidLeaf1::eax},
                                                        {"CPUID ebx", &CpuidLeaf1::ebx},
                                                        {"CPUID ecx", &CpuidLeaf1::ecx},
                                                        {"CPUID edx", &CpuidLeaf1::edx}};
  for (const auto& [name, reg] : registers)
    inputs_.AddValue(name, 4, s_.cpuid.*reg, [field = reg](Scenario& c, uint64_t changed) {
      c.cpuid.*field = static_cast<uint32_t>(changed);
    });
}

void DeviceInputs::AddTpm() {
  const size_t input = inputs_.Add("TPM_ACCESS");
  for (size_t c = 0; c < kByteChanges; ++c)
    inputs_.AddChange(input, [c](Scenario& changed) {
      std::vector<uint8_t> reads = changed.tpmAccess.value_or(std::vector<uint8_t>{kNoTpm});
      for (uint8_t& b : reads) b = ChangedByte(b, c);
      changed.tpmAccess = reads;
    });
}

// The timer: its first reading moved, by a little and by half its range.
void DeviceInputs::AddTimer() {
  const size_t input = inputs_.Add("ACPI timer");
  for (uint32_t move : {1u, (kAcpiTimerMask + 1) / 2})
    inputs_.AddChange(input, [move](Scenario& c) {
      c.acpiTimer.start = (c.acpiTimer.start + move) & kAcpiTimerMask;
    });
}

}  // namespace

void AddDeviceInputs(Inputs& inputs, const Scenario& s, const Report& baseline) {
  DeviceInputs devices(inputs, s);
  for (const Event& e : baseline.trace) devices.Add(e);
}

}  // namespace emu::explain
