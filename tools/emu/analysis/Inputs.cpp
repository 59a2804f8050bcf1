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

// The result differs from the value for each change, though two changes can coincide: 0x02 gives
// 0x03, 0xFD and 0x00, while 0x01 gives 0x00 for both change 0 and the default.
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

// The index returned is what Change::input holds, so inputs are only appended, never reordered or
// removed.
size_t Inputs::Add(Input input) {
  p_.inputs.push_back(std::move(input));
  return p_.inputs.size() - 1;
}

void Inputs::AddBytes(const std::string& family, const char* kind, const std::vector<uint8_t>& data,
                      const std::vector<bool>* read,
                      std::function<void(Scenario&, size_t index, size_t change)> set) {
  // The family is recorded with its full size even when no byte of it is tried. A mask also marks
  // the family as a variable, so HOB data has to come with a null `read`.
  p_.byteFamilies.push_back({family, data.size(), read != nullptr});
  for (size_t i = 0; i < data.size(); ++i) {
    // A null mask takes every byte, while a byte past the end of a shorter mask counts as unread.
    // An empty mask therefore takes none.
    if (read && (i >= read->size() || !(*read)[i])) continue;
    const auto at = static_cast<int64_t>(i);
    const size_t input = Add({family, at, kind, family, "", at, data[i], 1});
    // Each closure owns copies of `set`, the offset and the change number, because it is run long
    // after this call returns.
    for (size_t c = 0; c < kByteChanges; ++c)
      changes.push_back({input, [set, i, c](Scenario& s) { set(s, i, c); }});
  }
}

void Inputs::AddValue(Input input, std::function<void(Scenario&, uint64_t changed)> set) {
  // The value and width are copied out first, since the input is moved away in Add and the loops
  // below still need them.
  const uint64_t value = input.value;
  const unsigned bytes = input.bytes;
  const size_t index = Add(std::move(input));
  for (unsigned b = 0; b < bytes; ++b)
    for (size_t c = 0; c < kByteChanges; ++c) {
      const uint64_t byte = value >> (8 * b) & 0xFF;
      // Clears byte b and puts the changed one in its place, leaving the others alone. With value
      // 0x00000005, b = 1 and c = 2, the byte is 0, becomes 4, and the result is 0x00000405. A
      // four-byte value gets twelve changes this way.
      const uint64_t changed =
          (value & ~(uint64_t{0xFF} << (8 * b))) | uint64_t{ChangedByte(byte, c)} << (8 * b);
      changes.push_back({index, [set, changed](Scenario& s) { set(s, changed); }});
    }
}

// Shadowed variables don't count as namesakes, so a name gets its GUID only when two visible
// variables share it. VariableReads files its masks under this same text.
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
  // Stays true only if entry i is a board table and no earlier entry is. With board tables at 1
  // and 3, entry 1 gets the name and entry 3 becomes "hobs[3]".
  bool first = boardTable(i);
  for (size_t k = 0; k < i && first; ++k) first = !boardTable(k);
  return first ? "board-table HOB" : "hobs[" + std::to_string(i) + "]";
}

// "0:31:0".
std::string ConfigFunction(const ConfigRegister& r) {
  std::ostringstream name;
  name << unsigned{r.bus} << ":" << unsigned{r.device} << ":" << unsigned{r.function};
  return name.str();
}

// "config 0:31:0 0x44".
std::string ConfigName(const ConfigRegister& r) {
  return "config " + ConfigFunction(r) + " " + Hex(r.reg, 2);
}

}  // namespace

// The closures keep positions, not references, and edit the copy they are given. That copy must
// hold its variables and HOBs in the same order as `s`.
void AddScenarioInputs(Inputs& inputs, const Scenario& s,
                       const std::map<std::string, std::vector<bool>>& read) {
  // Stands for a variable the module never read. Passing null instead would select every byte of
  // it and make it count as HOB data.
  static const std::vector<bool> kNone;
  for (size_t i = 0; i < s.variables.size(); ++i)
    if (!VariableShadowed(s, i)) {
      const std::string family = VariableFamily(s, i);
      // The lookup only succeeds if the masks are keyed by VariableFamily; under another key the
      // variable would pass for unread and none of its bytes would be tried.
      const auto watched = read.find(family);
      inputs.AddBytes(family, "variable", s.variables[i].data,
                      watched == read.end() ? &kNone : &watched->second,
                      [i](Scenario& c, size_t at, size_t change) {
                        uint8_t& b = c.variables[i].data[at];
                        b = ChangedByte(b, change);
                      });
    }
  // With a raw HOB list the entries of `hobs` are not offered as inputs, so only variable bytes
  // are added.
  if (s.rawHobList) return;
  for (size_t i = 0; i < s.hobs.size(); ++i)
    inputs.AddBytes(HobFamily(s, i), "hob", s.hobs[i].data, nullptr,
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
  // Whether the policy was installed before the events added so far.
  bool installed = false;

 private:
  // True the first time a name is asked about, and marks it as seen in the same step. It must come
  // last in a condition, or a name would be used up by an event that adds nothing.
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
  // The index last written to the CMOS index port, 0 until the trace shows a write. A data read
  // carries no offset of its own, so events have to be added in trace order.
  uint8_t cmosIndex_ = 0;
};

void DeviceInputs::Add(const Event& e) {
  const auto address = static_cast<uint32_t>(e.address);
  const uint32_t boardRead = kBoardPage + kBoardReadWindow;
  installed = installed || e.kind == EventKind::InstallPpi;
  // The lower bound is tested before the subtraction, which would wrap for an address below the
  // window.
  if (e.kind == EventKind::MmioRead && address >= kConfigBase &&
      address - kConfigBase < kConfigSize) {
    AddConfig(e, address - kConfigBase);
  } else if (e.kind == EventKind::MmioRead && address >= boardRead &&
             address < boardRead + kBoardWindowSize) {
    AddBoardWindow(e, static_cast<uint8_t>(address - boardRead));
  } else if (e.kind == EventKind::IoWrite && address == kCmosIndexPort) {
    cmosIndex_ = static_cast<uint8_t>(e.value);
  } else if (e.kind == EventKind::IoRead && address == kCmosDataPort) {
    // Tested ahead of the general port read below, which would otherwise take this event and look
    // for a GPIO bank.
    AddCmos(e);
  } else if (e.kind == EventKind::IoRead) {
    // One read of a bank's port brings in all 32 of its levels, and later reads of that port add
    // nothing.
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
  // The name has no width in it, so a register read again at another width keeps the value and
  // width of its first read.
  if (!First(name)) return;
  const auto bytes = static_cast<uint8_t>(e.width / 8);
  inputs_.AddValue(
      {name, -1, "config", "", ConfigFunction(r), r.reg, e.value, bytes},
      [r, bytes](Scenario& c, uint64_t changed) {
        // The changed value is appended to the scenario's register list at the width of the traced
        // read: a 32-bit read has bytes = 4 and is written back as 32.
        c.pci.push_back({r.bus, r.device, r.function, r.reg, static_cast<uint8_t>(bytes * 8),
                         static_cast<uint32_t>(changed)});
      });
}

void DeviceInputs::AddBoardWindow(const Event& e, uint8_t offset) {
  const std::string name = "board window " + Hex(offset, 2);
  if (!First(name)) return;
  inputs_.AddValue({name, -1, "board_window", "", Hex(kBoardPage + kBoardReadWindow + offset, 4),
                    offset, e.value, 1},
                   [offset](Scenario& c, uint64_t changed) {
                     c.boardWindow.push_back({offset, static_cast<uint8_t>(changed)});
                   });
}

void DeviceInputs::AddCmos(const Event& e) {
  const uint8_t offset = cmosIndex_;
  const std::string name = "CMOS " + Hex(offset, 2);
  if (!First(name)) return;
  inputs_.AddValue({name, -1, "cmos", "", "", offset, e.value, 1},
                   [offset](Scenario& c, uint64_t changed) {
                     c.cmos.push_back({offset, static_cast<uint8_t>(changed)});
                   });
}

void DeviceInputs::AddGpioBank(size_t bank) {
  for (uint32_t bit = 0; bit < 32; ++bit) {
    // Numbers run on across banks: bank 1, bit 3 is GPIO 35.
    const auto gpio = static_cast<uint8_t>(bank * 32 + bit);
    const bool high = std::find(s_.gpioHigh.begin(), s_.gpioHigh.end(), gpio) != s_.gpioHigh.end();
    // A level has one other value.
    inputs_.AddChange(inputs_.Add({kGpioFamily, gpio, "gpio", kGpioFamily, "", gpio, high, 1}),
                      [gpio](Scenario& c) {
                        auto& high = c.gpioHigh;
                        // Flips the level by list membership. Removing every occurrence matters,
                        // since a duplicate left behind would keep the GPIO high.
                        if (std::find(high.begin(), high.end(), gpio) == high.end())
                          high.push_back(gpio);
                        else
                          high.erase(std::remove(high.begin(), high.end(), gpio), high.end());
                      });
  }
}

void DeviceInputs::AddCpuid() {
  using Register = uint32_t CpuidLeaf1::*;
  const std::pair<const char*, Register> registers[] = {{"eax", &CpuidLeaf1::eax},
                                                        {"ebx", &CpuidLeaf1::ebx},
                                                        {"ecx", &CpuidLeaf1::ecx},
                                                        {"edx", &CpuidLeaf1::edx}};
  // The first CPUID event adds all four registers, with values from the scenario rather than the
  // event. The init-capture is there because C++17 does not let a lambda capture a structured
  // binding directly.
  for (const auto& [name, reg] : registers)
    inputs_.AddValue({std::string("CPUID ") + name, -1, "cpuid", name, "", -1, s_.cpuid.*reg, 4},
                     [field = reg](Scenario& c, uint64_t changed) {
                       c.cpuid.*field = static_cast<uint32_t>(changed);
                     });
}

void DeviceInputs::AddTpm() {
  const uint8_t first = s_.tpmAccess && !s_.tpmAccess->empty() ? s_.tpmAccess->front() : kNoTpm;
  const size_t input =
      inputs_.Add({"TPM_ACCESS", -1, "tpm", "TPM_ACCESS", Hex(kTpmAccessAddress, 4), -1, first, 1});
  for (size_t c = 0; c < kByteChanges; ++c)
    inputs_.AddChange(input, [c](Scenario& changed) {
      // A scenario without a list of readings gets one reading of kNoTpm, so there is a byte to
      // change.
      std::vector<uint8_t> reads = changed.tpmAccess.value_or(std::vector<uint8_t>{kNoTpm});
      // All readings change together, so a module that polls the register does not get the old
      // value back on a later read. The input itself shows just the first reading.
      for (uint8_t& b : reads) b = ChangedByte(b, c);
      changed.tpmAccess = reads;
    });
}

// The timer: its first reading moved, by a little and by half its range.
void DeviceInputs::AddTimer() {
  const size_t input =
      inputs_.Add({"ACPI timer", -1, "timer", "ACPI timer", "", -1, s_.acpiTimer.start, 4});
  for (uint32_t move : {1u, (kAcpiTimerMask + 1) / 2})
    inputs_.AddChange(input, [move](Scenario& c) {
      // The mask wraps the sum into the counter's range: a start equal to the mask, moved by 1,
      // becomes 0.
      c.acpiTimer.start = (c.acpiTimer.start + move) & kAcpiTimerMask;
    });
}

}  // namespace

// `after` runs parallel to the inputs, and scenario inputs added earlier stay false in it. It
// grows only as far as the last device input, so it can be shorter than the input list.
void AddDeviceInputs(Inputs& inputs, const Scenario& s, const Report& baseline,
                     std::vector<bool>& after) {
  DeviceInputs devices(inputs, s);
  for (const Event& e : baseline.trace) {
    const size_t before = inputs.changes.size();
    devices.Add(e);
    // Changes added by this event are found by comparing the list's length before and after. An
    // event that repeats a known input adds none and leaves its first mark as it was.
    for (size_t c = before; c < inputs.changes.size(); ++c) {
      const size_t input = inputs.changes[c].input;
      if (after.size() <= input) after.resize(input + 1);
      after[input] = devices.installed;
    }
  }
}

}  // namespace emu::explain
