// Fuzzing of the variable-store commands: the input is a store file (or an image holding one),
// read as `fwpack vars list` reads it (every record's name printed, the reasons set would
// refuse it), then a variable set into it as `fwpack vars set` does: a new name and, when the
// store holds one of printable ASCII, the name of its first live record, with attributes and a
// data size that follow from the input's size. A refusal must be the library's own error; a set
// that succeeds must read back as the store with the record appended: the same size, the
// records before it in place, earlier live ones of its name superseded, the new one live and
// last, no fault. Anything else, a crash or undefined behaviour is a finding.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/Error.h"
#include "image/Guids.h"
#include "image/VariableStore.h"

namespace {

constexpr uint32_t kAttributes[] = {0x01, 0x03, 0x07, 0x05, 0x0F, 0xFFFFFFFF};

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "vars_fuzz: %s\n", what);
  __builtin_trap();
}

// The first live record as a variable to set again, when its name is printable ASCII.
std::optional<image::NewVariable> FirstLive(const image::VariableStore& store) {
  for (const image::StoredVariable& v : store.records) {
    if (!v.Live() || v.name.empty()) continue;
    image::NewVariable again{"", v.guid, v.attributes, {}};
    for (char16_t c : v.name) {
      if (c < 0x20 || c > 0x7E) return std::nullopt;
      again.name += static_cast<char>(c);
    }
    return again;
  }
  return std::nullopt;
}

// Checks what SetVariable wrote against the store it read before.
void CheckSet(const std::vector<uint8_t>& before, const image::VariableStore& store,
              const image::NewVariable& variable, const image::SetVariableResult& result) {
  if (result.bytes.size() != before.size()) Finding("set changed the file's size");
  const image::VariableStore after = image::ReadVariableStore(result.bytes);
  if (!after.faults.empty()) Finding("set left a malformed record");
  if (after.records.size() != store.records.size() + 1) Finding("set did not add one record");
  for (size_t i = 0; i < store.records.size(); ++i) {
    const image::StoredVariable& was = store.records[i];
    const image::StoredVariable& is = after.records[i];
    if (is.offset != was.offset || is.name != was.name || is.data != was.data) {
      Finding("set moved or changed an earlier record");
    }
    const bool superseded = was.Live() && is.state == image::kVariableStateSuperseded &&
                            is.name == after.records.back().name && is.guid == variable.guid;
    if (is.state != was.state && !superseded) Finding("set changed another record's state");
  }
  const image::StoredVariable& added = after.records.back();
  if (!added.Live() || added.offset != store.freeOffset || added.data != variable.data ||
      added.attributes != variable.attributes || added.guid != variable.guid) {
    Finding("the appended record does not read back as set");
  }
}

void Set(const std::vector<uint8_t>& bytes, const image::VariableStore& store,
         const image::NewVariable& variable, bool force) {
  try {
    CheckSet(bytes, store, variable, image::SetVariables(bytes, {variable}, {force}));
  } catch (const image::FormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  image::VariableStore store;
  try {
    store = image::ReadVariableStore(bytes);
  } catch (const image::FormatError&) {
    return 0;
  }
  for (const image::StoredVariable& v : store.records) image::VariableNameText(v.name);
  image::SetRefusals(bytes, store);

  const uint32_t attributes = kAttributes[size % std::size(kAttributes)];
  const std::vector<uint8_t> value(size / 8 % 300 + 1, static_cast<uint8_t>(size));
  Set(bytes, store, {"FuzzVariable", image::kSetupVariableGuid, attributes, value}, size % 2);
  if (std::optional<image::NewVariable> again = FirstLive(store)) {
    again->attributes = attributes;
    again->data = value;
    Set(bytes, store, *again, true);
  }
  return 0;
}
