// Where each byte of the installed policy came from, found by booting again with each input
// changed: every byte of every scenario variable and of every HOB's data, and every value a
// device read returned in the first boot (configuration registers, GPIO levels, board-window
// and CMOS bytes, the TPM's access register, the CPUID signature and features, the timer).
// A policy byte depends on an input when some change of that input changed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "emu/boot/Board.h"
#include "emu/report/PolicyDecode.h"
#include "emu/report/Readable.h"
#include "emu/report/Report.h"
#include "emu/scenario/Scenario.h"

namespace image {
class TeImage;
}

namespace emu {

// One input: a family ("Setup", "config 0:0:0 0xE4", "GPIO 16") and, for byte-addressed
// families, the byte (Setup[491]); with what it is and the value the first boot found.
struct Input {
  std::string family;
  int64_t index = -1;  // -1: the input is the family itself
  // "variable", "hob", "config", "board_window", "cmos", "gpio", "cpuid", "tpm" or "timer".
  std::string kind;
  std::string name;     // the variable, HOB or register ("Setup", "eax"); "" for an address
  std::string address;  // the configuration function ("0:0:0"); "" for a name
  int64_t offset = -1;  // the byte, register, window or CMOS offset, GPIO number; -1: none
  uint64_t value = 0;   // in the scenario (or read by the first boot)
  unsigned bytes = 1;   // the value's width
  // "Setup[491]", "GPIO 16", "config 0:0:0 0xE4"; with `last`, the range up to it
  // ("Setup[518-521]").
  std::string Label(int64_t last = -1) const;
  // The value as explain shows it: "0x02", "0x00000005"; a GPIO level "1" or "0".
  std::string ValueText() const;
};
inline constexpr const char* kGpioFamily = "GPIO";

// The module's outputs outside the policy, explained like its fields.
struct Output {
  const char* name;   // "strap id", "board mode", "CMOS writes", "MSR writes"
  std::string where;  // "board window 0xC5", "CMOS, before the installation"
  // Made after the policy is installed: only the boots that run past it can change it.
  bool afterInstall;
  // Its value in a run as text ("0x01", "not written", "0x33 <- 0x00", "none").
  std::string (*value)(const Report& r);
};
const std::vector<Output>& Outputs();

struct Provenance {
  std::vector<Input> inputs;
  // The byte-addressed families (variables, HOB data) with their sizes, in scenario order.
  struct ByteFamily {
    std::string name;
    size_t size = 0;
    bool variable = false;  // a variable (else HOB data)
  };
  std::vector<ByteFamily> byteFamilies;
  // For each record key, for each byte: the inputs (indices into `inputs`) it depends on.
  std::map<std::string, std::vector<std::vector<size_t>>> sources;
  // For each output of Outputs(): its value in the first boot and the inputs it depends on.
  std::vector<std::string> outputValues;
  std::vector<std::vector<size_t>> outputSources;
  // For each variable the module read: which of its bytes it loaded from the buffer the
  // service filled, before anything overwrote them, or that the buffer gave the policy
  // (found by watching the first boot). Only these bytes are changed.
  std::map<std::string, std::vector<bool>> read;
  // Inputs a change of which left no policy (or a record of another size) to compare.
  std::vector<size_t> unsettled;
  // Inputs not tried because the boots reached their limit.
  std::vector<size_t> untried;
  size_t boots = 0;     // boots of the changed scenarios
  size_t changes = 2;   // changes tried for each byte-wide input (a GPIO level has one)
  size_t maxBoots = 0;  // the limit of those boots
};

// The most boots explain runs by default; the rest of the inputs are reported untried.
inline constexpr size_t kDefaultMaxBoots = 20000;

// Boots `s` once more, watching which variable bytes the module reads, then once for each
// change of each input, at most maxBoots boots: each until the policy is installed, or to its
// end for an input first read after that (an observer of its own is attached meanwhile, and
// detached after); `baseline` is the boot of `s` itself.
Provenance Explain(Board& board, const image::TeImage& te, const Scenario& s,
                   const Report& baseline, size_t maxBoots = kDefaultMaxBoots);

// "Setup[492] = 0x02 (rule: Setup[492])" for the inputs a field's bytes depend on, with their
// values, the field's value in its unit ("-> 1333 MT/s") and its rule (FieldRules.h); the rule
// alone for a field of the module's own value ("constant 0x90"), "no single input moved it"
// before the rule of one from inputs that no change moved; "" when the record was not
// explained.
std::string FieldSources(const Provenance& p, const std::string& recordKey, const Field& field,
                         const uint8_t* value);

// The map as JSON: {method, boots, max_boots, changes_per_byte, fields: {record: {name:
// {offset, size, from: [inputs], rule}}}, field_order, outputs: {name: {value, from}}, inputs:
// [{input..., feeds: ["record.Field"]}], read: {variable: [bytes the module read]},
// unsettled, untried}; each input an object {kind, name or address, offset, value, label}.
nlohmann::json ProvenanceToJson(const Provenance& p);

// What explain adds to the readable report: how the map was found, each field's inputs
// (FieldSources), the outputs outside the policy and the inverse map.
ReadableAnnex ProvenanceAnnex(const Provenance& p);

// The inverse map: each input with the fields it feeds, then, per variable, the bytes the
// module read without effect and those it never read, and the device values without effect.
std::string FormatInverseMap(const Provenance& p);

}  // namespace emu
