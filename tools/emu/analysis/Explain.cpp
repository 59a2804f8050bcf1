#include "emu/analysis/Explain.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "emu/board/MemoryMap.h"
#include "emu/platform/DeviceMap.h"
#include "image/Guids.h"
#include "image/Hex.h"
#include "image/Te.h"

namespace emu {
namespace {

using image::Hex;

// The records whose bytes are explained, in report order.
std::vector<std::string> RecordKeys() {
  std::vector<std::string> keys;
  for (const RecordLayout* layout : AllLayouts()) keys.push_back(layout->key);
  keys.push_back("s3_buffer");
  return keys;
}

// The changes tried on each byte of an input: the lowest bit, every bit, and the value 0
// (4 when the byte is 0 already), so that equality tests against small constants show too.
constexpr size_t kByteChanges = 3;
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

// One boot to run: which input it changes and how.
struct Change {
  size_t input;
  std::function<void(Scenario&)> apply;
};

class Inputs {
 public:
  explicit Inputs(Provenance& p) : p_(p) {}

  size_t Add(std::string family, int64_t index = -1) {
    p_.inputs.push_back({std::move(family), index});
    return p_.inputs.size() - 1;
  }

  // Every byte of `count` bytes, each changed kByteChanges ways through `set`.
  void AddBytes(const std::string& family, size_t count, bool variable,
                std::function<void(Scenario&, size_t index, size_t change)> set) {
    p_.byteFamilies.push_back({family, count, variable});
    for (size_t i = 0; i < count; ++i) {
      const size_t input = Add(family, static_cast<int64_t>(i));
      for (size_t c = 0; c < kByteChanges; ++c)
        changes.push_back({input, [set, i, c](Scenario& s) { set(s, i, c); }});
    }
  }

  // A value of `bytes` bytes read from a device: one input, each byte changed kByteChanges ways.
  void AddValue(std::string family, unsigned bytes, uint64_t value,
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

  void AddChange(size_t input, std::function<void(Scenario&)> apply) {
    changes.push_back({input, std::move(apply)});
  }

  std::vector<Change> changes;

 private:
  Provenance& p_;
};

std::string VariableFamily(const Scenario& s, size_t i) {
  const Variable& v = s.variables[i];
  for (size_t k = 0; k < s.variables.size(); ++k)
    if (k != i && !VariableShadowed(s, k) && s.variables[k].name == v.name)
      return v.name + " " + GuidText(v.guid);
  return v.name;
}

// "board-table HOB" for the first HOB of that name (the one the module takes), else "hobs[2]".
std::string HobFamily(const Scenario& s, size_t i) {
  auto boardTable = [&s](size_t k) {
    return s.hobs[k].guid && *s.hobs[k].guid == image::kBoardTableHobGuid;
  };
  bool first = boardTable(i);
  for (size_t k = 0; k < i && first; ++k) first = !boardTable(k);
  return first ? "board-table HOB" : "hobs[" + std::to_string(i) + "]";
}

std::string ConfigName(uint32_t offset) {
  std::ostringstream name;
  name << "config " << (offset >> 20 & 0xFF) << ":" << (offset >> 15 & 0x1F) << ":"
       << (offset >> 12 & 7) << " " << Hex(offset & 0xFFF, 2);
  return name.str();
}

// The inputs of the scenario itself: variable bytes and HOB data bytes.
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

// The inputs the first boot read from devices, each once, in the order first read.
void AddDeviceInputs(Inputs& inputs, const Scenario& s, const Report& baseline) {
  std::set<std::string> seen;
  auto first = [&seen](const std::string& name) { return seen.insert(name).second; };
  uint8_t cmosIndex = 0;
  for (const Event& e : baseline.trace) {
    const auto address = static_cast<uint32_t>(e.address);
    if (e.kind == EventKind::MmioRead && address >= kConfigBase &&
        address - kConfigBase < kConfigSize) {
      const uint32_t offset = address - kConfigBase;
      const std::string name = ConfigName(offset);
      if (!first(name)) continue;
      const auto bytes = static_cast<uint8_t>(e.width / 8);
      inputs.AddValue(name, bytes, e.value, [offset, bytes](Scenario& c, uint64_t changed) {
        c.pci.push_back(
            {static_cast<uint8_t>(offset >> 20), static_cast<uint8_t>(offset >> 15 & 0x1F),
             static_cast<uint8_t>(offset >> 12 & 7), static_cast<uint16_t>(offset & 0xFFF),
             static_cast<uint8_t>(bytes * 8), static_cast<uint32_t>(changed)});
      });
    } else if (e.kind == EventKind::MmioRead && address >= kBoardPage + kBoardReadWindow &&
               address < kBoardPage + kBoardReadWindow + kBoardWindowSize) {
      const auto offset = static_cast<uint8_t>(address - kBoardPage - kBoardReadWindow);
      const std::string name = "board window " + Hex(offset, 2);
      if (!first(name)) continue;
      inputs.AddValue(name, 1, e.value, [offset](Scenario& c, uint64_t changed) {
        c.boardWindow.push_back({offset, static_cast<uint8_t>(changed)});
      });
    } else if (e.kind == EventKind::IoWrite && address == kCmosIndexPort) {
      cmosIndex = static_cast<uint8_t>(e.value);
    } else if (e.kind == EventKind::IoRead && address == kCmosDataPort) {
      const uint8_t offset = cmosIndex;
      const std::string name = "CMOS " + Hex(offset, 2);
      if (!first(name)) continue;
      inputs.AddValue(name, 1, e.value, [offset](Scenario& c, uint64_t changed) {
        c.cmos.push_back({offset, static_cast<uint8_t>(changed)});
      });
    } else if (e.kind == EventKind::IoRead) {
      for (uint32_t bank = 0; bank < 3; ++bank) {
        if (address != kGpioPorts[bank] || !first("GPIO bank " + std::to_string(bank))) continue;
        for (uint32_t bit = 0; bit < 32; ++bit) {
          const auto gpio = static_cast<uint8_t>(bank * 32 + bit);
          // A level has one other value.
          inputs.AddChange(inputs.Add(kGpioFamily, gpio), [gpio](Scenario& c) {
            auto& high = c.gpioHigh;
            if (std::find(high.begin(), high.end(), gpio) == high.end())
              high.push_back(gpio);
            else
              high.erase(std::remove(high.begin(), high.end(), gpio), high.end());
          });
        }
      }
    } else if (e.kind == EventKind::Cpuid && first("CPUID")) {
      using Register = uint32_t CpuidLeaf1::*;
      const std::pair<const char*, Register> registers[] = {{"CPUID eax", &CpuidLeaf1::eax},
                                                            {"CPUID ebx", &CpuidLeaf1::ebx},
                                                            {"CPUID ecx", &CpuidLeaf1::ecx},
                                                            {"CPUID edx", &CpuidLeaf1::edx}};
      for (const auto& [name, reg] : registers)
        inputs.AddValue(name, 4, s.cpuid.*reg, [field = reg](Scenario& c, uint64_t changed) {
          c.cpuid.*field = static_cast<uint32_t>(changed);
        });
    } else if (e.kind == EventKind::CpuIoMemRead8 && address == kTpmAccessAddress &&
               first("TPM_ACCESS")) {
      const size_t input = inputs.Add("TPM_ACCESS");
      for (size_t c = 0; c < kByteChanges; ++c)
        inputs.AddChange(input, [c](Scenario& changed) {
          std::vector<uint8_t> reads = changed.tpmAccess.value_or(std::vector<uint8_t>{kNoTpm});
          for (uint8_t& b : reads) b = ChangedByte(b, c);
          changed.tpmAccess = reads;
        });
    } else if (e.kind == EventKind::CpuIoIoRead32 && first("CpuIo port " + Hex(address, 4))) {
      // The timer: its first reading moved, by a little and by half its range.
      const size_t input = inputs.Add("ACPI timer");
      for (uint32_t move : {1u, 0x800000u})
        inputs.AddChange(input, [move](Scenario& c) {
          c.acpiTimer.start = (c.acpiTimer.start + move) & 0xFFFFFF;
        });
    }
  }
}

// The bytes of one record that differ; nullopt when they cannot be compared.
std::optional<std::vector<size_t>> ChangedBytes(const std::optional<Record>& before,
                                                const std::optional<Record>& after) {
  if (!after || after->bytes.size() != before->bytes.size()) return std::nullopt;
  std::vector<size_t> changed;
  for (size_t i = 0; i < before->bytes.size(); ++i)
    if (before->bytes[i] != after->bytes[i]) changed.push_back(i);
  return changed;
}

// "Setup[518-521], config 0:0:0 0xE4": inputs in order, neighbouring bytes of one family joined.
std::string JoinInputs(const Provenance& p, const std::vector<size_t>& inputs) {
  std::string text;
  for (size_t i = 0; i < inputs.size();) {
    const Input& first = p.inputs[inputs[i]];
    size_t k = i + 1;
    while (k < inputs.size() && first.index >= 0 && p.inputs[inputs[k]].family == first.family &&
           p.inputs[inputs[k]].index == first.index + static_cast<int64_t>(k - i))
      ++k;
    if (!text.empty()) text += ", ";
    text += first.Label(k - i > 1 ? p.inputs[inputs[k - 1]].index : first.index);
    i = k;
  }
  return text;
}

// The field a byte of a record belongs to ("memory.Option0F"), or the record's key where it
// has no field table ("s3_buffer").
std::string FieldAt(const std::string& key, size_t offset) {
  for (const RecordLayout* layout : AllLayouts())
    if (layout->key == key)
      for (const Field& f : layout->fields)
        if (offset >= f.offset && offset < f.offset + f.size) return key + "." + f.name;
  return key;
}

// Index ranges as "0-276, 278-401".
std::string Ranges(const std::vector<size_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size();) {
    size_t k = i + 1;
    while (k < values.size() && values[k] == values[i] + (k - i)) ++k;
    if (!text.empty()) text += ", ";
    text += std::to_string(values[i]);
    if (k - i > 1) text += "-" + std::to_string(values[k - 1]);
    i = k;
  }
  return text;
}

// What each input feeds, as "record.Field" names in record order.
std::vector<std::vector<std::string>> Feeds(const Provenance& p) {
  std::vector<std::vector<std::string>> feeds(p.inputs.size());
  for (const std::string& key : RecordKeys()) {
    auto it = p.sources.find(key);
    if (it == p.sources.end()) continue;
    for (size_t offset = 0; offset < it->second.size(); ++offset)
      for (size_t input : it->second[offset]) {
        std::string field = FieldAt(key, offset);
        if (std::find(feeds[input].begin(), feeds[input].end(), field) == feeds[input].end())
          feeds[input].push_back(std::move(field));
      }
  }
  return feeds;
}

// The inputs a field's bytes depend on, in input order.
std::vector<size_t> FieldInputs(const Provenance& p, const std::string& recordKey,
                                const Field& field) {
  std::set<size_t> inputs;
  const auto& bytes = p.sources.at(recordKey);
  for (uint32_t i = field.offset; i < field.offset + field.size && i < bytes.size(); ++i)
    inputs.insert(bytes[i].begin(), bytes[i].end());
  return {inputs.begin(), inputs.end()};
}

// Ends a changed boot once the policy is installed: the module writes no policy byte after
// that, and what follows (the safer-mode check, its TPM poll) may take long.
class UntilInstalled final : public BoardObserver {
 public:
  void OnBootStart(Guest&) override { installed_ = false; }
  void OnEvent(size_t, const Event& e, uint32_t) override {
    installed_ = installed_ || e.kind == EventKind::InstallPpi;
  }
  void OnInstruction(uint32_t, Guest& guest) override {
    if (installed_) guest.EndRun("explain: the policy is installed");
  }
  bool WantsMemory() const override { return false; }

 private:
  bool installed_ = false;
};

// Which bytes of each variable the module loads: a successful GetVariable into a buffer
// opens the buffer (its Data argument, the sixth on the stack); a guest read of a byte
// marks it read, a guest write closes it (the stack frame is being reused).
class VariableReads final : public BoardObserver {
 public:
  explicit VariableReads(const Scenario& s) : s_(s) {}

  void OnBootStart(Guest& guest) override {
    guest_ = &guest;
    buffers_.clear();
  }
  void OnEvent(size_t, const Event& e, uint32_t) override {
    if (e.kind != EventKind::GetVariable || !e.hasBuffer || e.status != 0 || !e.guid) return;
    uint32_t data = 0;
    constexpr uint32_t kDataArgument = 6 * 4;  // above the return address
    if (!guest_->Read(guest_->Get(Guest::Register::Esp) + kDataArgument, &data, 4)) return;
    for (size_t i = 0; i < s_.variables.size(); ++i)
      if (!VariableShadowed(s_, i) && s_.variables[i].name == e.name &&
          s_.variables[i].guid == *e.guid) {
        std::vector<bool>& read = read_[VariableFamily(s_, i)];
        read.resize(s_.variables[i].data.size());
        buffers_.push_back({data, &read, std::vector<bool>(read.size(), true)});
      }
  }
  void OnMemory(Access access, uint32_t, uint32_t address, uint32_t size, uint64_t) override {
    for (Buffer& b : buffers_)
      for (uint32_t i = 0; i < size; ++i) {
        const uint64_t offset = uint64_t{address} + i - b.address;
        if (address + i < b.address || offset >= b.open.size() || !b.open[offset]) continue;
        if (access == Access::Read)
          (*b.read)[offset] = true;
        else
          b.open[offset] = false;
      }
  }

  std::map<std::string, std::vector<bool>> Take() { return std::move(read_); }

 private:
  struct Buffer {
    uint32_t address;
    std::vector<bool>* read;
    std::vector<bool> open;
  };
  const Scenario& s_;
  Guest* guest_ = nullptr;
  std::vector<Buffer> buffers_;
  std::map<std::string, std::vector<bool>> read_;
};

}  // namespace

std::string Input::Label(int64_t last) const {
  if (index < 0) return family;
  std::string indices = std::to_string(index);
  if (last > index) indices += "-" + std::to_string(last);
  return family == kGpioFamily ? family + " " + indices : family + "[" + indices + "]";
}

Provenance Explain(Board& board, const image::TeImage& te, const Scenario& s,
                   const Report& baseline) {
  Provenance p;
  p.changes = kByteChanges;
  Inputs inputs(p);
  AddScenarioInputs(inputs, s);
  AddDeviceInputs(inputs, s, baseline);

  const std::vector<std::string> keys = RecordKeys();
  for (const std::string& key : keys)
    if (const auto& record = *RecordByKey(baseline.records, key))
      p.sources[key].resize(record->bytes.size());

  // A changed boot ends once the policy is installed; one that never installs it (a changed
  // input that makes the module hang) gets a bounded budget.
  const uint64_t budget =
      std::min(s.instructionBudget,
               std::max<uint64_t>(baseline.metrics.instructionsOutsidePoll * 4, 2'000'000));
  VariableReads reads(s);
  board.SetObserver(&reads);
  board.Boot(te, s);
  p.read = reads.Take();
  UntilInstalled stop;
  board.SetObserver(&stop);
  for (const Change& change : inputs.changes) {
    Scenario changed = s;
    changed.instructionBudget = budget;
    change.apply(changed);
    const Report report = board.Boot(te, changed);
    ++p.boots;
    for (auto& [key, bytes] : p.sources) {
      const auto differing =
          ChangedBytes(*RecordByKey(baseline.records, key), *RecordByKey(report.records, key));
      if (!differing) {
        if (p.unsettled.empty() || p.unsettled.back() != change.input)
          p.unsettled.push_back(change.input);
        continue;
      }
      for (size_t offset : *differing)
        if (bytes[offset].empty() || bytes[offset].back() != change.input)
          bytes[offset].push_back(change.input);
    }
  }
  board.SetObserver(nullptr);
  return p;
}

std::string FieldSources(const Provenance& p, const std::string& recordKey, const Field& field) {
  if (!p.sources.count(recordKey)) return "";
  const std::vector<size_t> inputs = FieldInputs(p, recordKey, field);
  return inputs.empty() ? "constant" : JoinInputs(p, inputs);
}

nlohmann::json ProvenanceToJson(const Provenance& p) {
  using nlohmann::json;
  json fields = json::object();
  for (const RecordLayout* layout : AllLayouts()) {
    if (!p.sources.count(layout->key)) continue;
    json list = json::array();
    for (const Field& f : layout->fields) {
      json from = json::array();
      for (size_t input : FieldInputs(p, layout->key, f)) from.push_back(p.inputs[input].Label());
      list.push_back(
          {{"name", f.name}, {"offset", f.offset}, {"size", f.size}, {"from", std::move(from)}});
    }
    fields[layout->key] = std::move(list);
  }
  const std::vector<std::vector<std::string>> feeds = Feeds(p);
  json inputs = json::array();
  for (size_t i = 0; i < p.inputs.size(); ++i)
    inputs.push_back({{"input", p.inputs[i].Label()}, {"feeds", feeds[i]}});
  json unsettled = json::array();
  for (size_t i : p.unsettled) unsettled.push_back(p.inputs[i].Label());
  json read = json::object();
  for (const auto& [family, bytes] : p.read) {
    json indices = json::array();
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i]) indices.push_back(i);
    read[family] = std::move(indices);
  }
  return {{"method", "each input changed and the board booted again"},
          {"boots", p.boots},
          {"changes_per_byte", p.changes},
          {"fields", std::move(fields)},
          {"inputs", std::move(inputs)},
          {"read", std::move(read)},
          {"unsettled", std::move(unsettled)}};
}

ReadableAnnex ProvenanceAnnex(const Provenance& p) {
  ReadableAnnex annex;
  annex.preface = "where each field came from (\"<-\"): found by booting " +
                  std::to_string(p.boots) +
                  " more times with each input changed, each until the policy was installed (" +
                  std::to_string(p.changes) +
                  " changes of each byte); a field no change moved is \"constant\"";
  annex.fieldNote = [&p](const RecordLayout& record, const Field& field) {
    return FieldSources(p, record.key, field);
  };
  annex.beforeTrace = FormatInverseMap(p);
  return annex;
}

std::string FormatInverseMap(const Provenance& p) {
  const std::vector<std::vector<std::string>> feeds = Feeds(p);

  std::ostringstream out;
  out << "inputs and the fields they feed (found by changing each input and booting again)\n";
  for (size_t i = 0; i < p.inputs.size();) {
    if (feeds[i].empty()) {
      ++i;
      continue;
    }
    // Neighbouring bytes of one family that feed the same fields share a line.
    std::vector<size_t> group = {i};
    while (i + group.size() < p.inputs.size() && p.inputs[i].index >= 0 &&
           p.inputs[i + group.size()].family == p.inputs[i].family &&
           feeds[i + group.size()] == feeds[i])
      group.push_back(i + group.size());
    std::string fields;
    for (const std::string& f : feeds[i]) fields += (fields.empty() ? "" : ", ") + f;
    out << "  " << JoinInputs(p, group) << " -> " << fields << "\n";
    i += group.size();
  }
  // Bytes that feed nothing: read by the module without effect on this board, or never read
  // (variables: as watched in the first boot; HOB data is not watched).
  for (const auto& [family, size, variable] : p.byteFamilies) {
    const auto watched = p.read.find(family);
    std::vector<size_t> readIdle, unread;
    for (size_t i = 0; i < p.inputs.size(); ++i) {
      if (p.inputs[i].family != family || !feeds[i].empty()) continue;
      const auto index = static_cast<size_t>(p.inputs[i].index);
      const bool read =
          watched != p.read.end() && index < watched->second.size() && watched->second[index];
      (read ? readIdle : unread).push_back(index);
    }
    auto ranges = [size = size](const std::vector<size_t>& v) {
      return v.size() == size ? "all " + std::to_string(size) : Ranges(v);
    };
    if (!variable) {
      if (!unread.empty())
        out << "  " << family << " bytes without effect on the policy: " << ranges(unread) << "\n";
      continue;
    }
    if (!readIdle.empty())
      out << "  " << family << " bytes read without effect on the policy: " << ranges(readIdle)
          << "\n";
    if (!unread.empty()) out << "  " << family << " bytes never read: " << ranges(unread) << "\n";
  }
  std::vector<size_t> idle;
  for (size_t i = 0; i < p.inputs.size(); ++i)
    if (p.inputs[i].index < 0 && feeds[i].empty()) idle.push_back(i);
  if (!idle.empty())
    out << "  device values read without effect on the policy: " << JoinInputs(p, idle) << "\n";
  std::vector<size_t> idleGpios;
  for (size_t i = 0; i < p.inputs.size(); ++i)
    if (p.inputs[i].family == kGpioFamily && feeds[i].empty())
      idleGpios.push_back(static_cast<size_t>(p.inputs[i].index));
  if (!idleGpios.empty())
    out << "  GPIO levels read without effect on the policy: " << Ranges(idleGpios) << "\n";
  if (!p.unsettled.empty())
    out << "  changes that left no policy to compare: " << JoinInputs(p, p.unsettled) << "\n";
  return out.str();
}

}  // namespace emu
