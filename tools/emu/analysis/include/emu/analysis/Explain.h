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
// families, the byte (Setup[491]).
struct Input {
  std::string family;
  int64_t index = -1;  // -1: the input is the family itself
  // "Setup[491]", "GPIO 16", "config 0:0:0 0xE4"; with `last`, the range up to it
  // ("Setup[518-521]").
  std::string Label(int64_t last = -1) const;
};
inline constexpr const char* kGpioFamily = "GPIO";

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
  // For each variable the module read: which of its bytes it loaded from the buffer the
  // service filled, before anything overwrote them (found by watching the first boot).
  std::map<std::string, std::vector<bool>> read;
  // Inputs a change of which left no policy (or a record of another size) to compare.
  std::vector<size_t> unsettled;
  size_t boots = 0;    // boots of the changed scenarios
  size_t changes = 2;  // changes tried for each byte-wide input (a GPIO level has one)
};

// Boots `s` once more, watching which variable bytes the module reads, then once for each
// change of each input, each boot until the policy is installed (an observer of its own is
// attached meanwhile, and detached after); `baseline` is the boot of `s` itself.
Provenance Explain(Board& board, const image::TeImage& te, const Scenario& s,
                   const Report& baseline);

// "Setup[491], config 0:0:0 0xE4" for the inputs a field's bytes depend on; "constant" when
// none; "" when the record was not explained.
std::string FieldSources(const Provenance& p, const std::string& recordKey, const Field& field);

// The map as JSON: {method, boots, changes_per_byte, fields: {record: [{name, offset, size,
// from: [inputs]}]}, inputs: [{input, feeds: ["record.Field"]}], read: {variable: [bytes the
// module read]}, unsettled: [inputs]}.
nlohmann::json ProvenanceToJson(const Provenance& p);

// What explain adds to the readable report: how the map was found, each field's inputs
// (FieldSources) and the inverse map.
ReadableAnnex ProvenanceAnnex(const Provenance& p);

// The inverse map: each input with the fields it feeds, then, per variable, the bytes the
// module read without effect and those it never read, and the device values without effect.
std::string FormatInverseMap(const Provenance& p);

}  // namespace emu
