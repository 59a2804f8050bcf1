// The inputs explain changes: each input of the scenario and each device value the first boot
// read, with the changes tried on it, each a boot of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emu/analysis/Explain.h"
#include "emu/report/Report.h"
#include "emu/scenario/Scenario.h"

namespace emu::explain {

// The records whose bytes are explained, in report order.
std::vector<std::string> RecordKeys();

// The changes tried on each byte of an input: the lowest bit, every bit, and the value 0
// (4 when the byte is 0 already), so that equality tests against small constants show too.
constexpr size_t kByteChanges = 3;
uint8_t ChangedByte(uint8_t value, size_t change);

// One boot to run: which input it changes and how.
struct Change {
  size_t input;
  std::function<void(Scenario&)> apply;
};

// The inputs of a Provenance being built, and the changes to try.
class Inputs {
 public:
  explicit Inputs(Provenance& p) : p_(p) {}

  size_t Add(Input input);
  // The bytes of `data` (those `read` marks, when given; all otherwise), each an input of
  // `kind` changed kByteChanges ways through `set`.
  void AddBytes(const std::string& family, const char* kind, const std::vector<uint8_t>& data,
                const std::vector<bool>* read,
                std::function<void(Scenario&, size_t index, size_t change)> set);
  // A value read from a device (input.value, input.bytes wide): one input, each byte changed
  // kByteChanges ways.
  void AddValue(Input input, std::function<void(Scenario&, uint64_t changed)> set);
  void AddChange(size_t input, std::function<void(Scenario&)> apply) {
    changes.push_back({input, std::move(apply)});
  }

  std::vector<Change> changes;

 private:
  Provenance& p_;
};

// A variable's family: its name, with its GUID when another variable has the same name.
std::string VariableFamily(const Scenario& s, size_t i);

// The inputs of the scenario itself: the variable bytes `read` marks, and HOB data bytes.
void AddScenarioInputs(Inputs& inputs, const Scenario& s,
                       const std::map<std::string, std::vector<bool>>& read);
// The inputs the first boot read from devices, each once, in the order first read; `after`
// gets those first read after the policy was installed.
void AddDeviceInputs(Inputs& inputs, const Scenario& s, const Report& baseline,
                     std::vector<bool>& after);

}  // namespace emu::explain
