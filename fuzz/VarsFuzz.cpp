// Fuzzing of the variable-store commands: the input is a store file (or an image holding one),
// read as `fwpack vars list` reads it (every record's name printed, the reasons set would
// refuse it), then variables set into it as `fwpack vars set` does: a new name with attributes
// and a data size that follow from the input's size, alone and, when the store's first live
// record has a name of printable ASCII, in one call with a one-byte change to that record. A
// refusal must be the library's own error; a set that succeeds must read back as the store
// with one record per variable appended: the same size, the records before them in place, the
// earlier ones of their names that the firmware returned superseded, the new ones live and
// last as set, no fault. Anything else, a crash or undefined behaviour is a finding.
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

// A change to one byte of the first live record, when its name is printable ASCII: what
// setting it in the same call as another variable must leave in its new record.
struct Change {
  image::NewVariable variable;
  std::vector<uint8_t> data;  // the record's data changed
  uint32_t attributes;        // the record's
};

std::optional<Change> ChangeFirstLive(const image::VariableStore& store, size_t size) {
  for (const image::StoredVariable& v : store.records) {
    if (!v.Live() || v.name.empty() || v.data.empty()) continue;
    Change change{{"", v.guid, std::nullopt, {}, {}}, v.data, v.attributes};
    for (char16_t c : v.name) {
      if (c < 0x20 || c > 0x7E) return std::nullopt;
      change.variable.name += static_cast<char>(c);
    }
    const size_t at = size % v.data.size();
    change.data[at] = static_cast<uint8_t>(~change.data[at]);
    change.variable.patches.push_back({at, {change.data[at]}});
    return change;
  }
  return std::nullopt;
}

// What one appended record must read back as.
struct Expected {
  image::Guid guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// Checks what SetVariables wrote against the store it read before.
void CheckSet(const std::vector<uint8_t>& before, const image::VariableStore& store,
              const std::vector<Expected>& expected, const image::SetVariableResult& result) {
  if (result.bytes.size() != before.size()) Finding("set changed the file's size");
  const image::VariableStore after = image::ReadVariableStore(result.bytes);
  if (!after.faults.empty()) Finding("set left a malformed record");
  if (after.records.size() != store.records.size() + expected.size()) {
    Finding("set did not add one record per variable");
  }
  std::vector<bool> returned(store.records.size());
  for (size_t i : image::ReturnedRecords(store)) returned[i] = true;
  for (size_t i = 0; i < store.records.size(); ++i) {
    const image::StoredVariable& was = store.records[i];
    const image::StoredVariable& is = after.records[i];
    if (is.offset != was.offset || is.name != was.name || is.data != was.data) {
      Finding("set moved or changed an earlier record");
    }
    bool replaced = false;
    for (size_t j = store.records.size(); j < after.records.size(); ++j) {
      replaced |= after.records[j].name == is.name && after.records[j].guid == is.guid;
    }
    const bool superseded = returned[i] && is.state == image::kVariableStateSuperseded && replaced;
    if (is.state != was.state && !superseded) Finding("set changed another record's state");
  }
  if (store.records.size() < after.records.size() &&
      after.records[store.records.size()].offset != store.freeOffset) {
    Finding("the first record was not appended at the free offset");
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    const image::StoredVariable& added = after.records[store.records.size() + i];
    if (!added.Live() || added.data != expected[i].data ||
        added.attributes != expected[i].attributes || added.guid != expected[i].guid) {
      Finding("an appended record does not read back as set");
    }
  }
}

void Set(const std::vector<uint8_t>& bytes, const image::VariableStore& store,
         const std::vector<image::NewVariable>& variables, const std::vector<Expected>& expected,
         bool force) {
  try {
    CheckSet(bytes, store, expected, image::SetVariables(bytes, variables, {force}));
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
  const image::NewVariable added{"FuzzVariable", image::kSetupVariableGuid, attributes, value, {}};
  Set(bytes, store, {added}, {{added.guid, attributes, value}}, size % 2);
  const std::optional<Change> change = ChangeFirstLive(store, size);
  if (change && (change->variable.name != added.name || change->variable.guid != added.guid)) {
    Set(bytes, store, {added, change->variable},
        {{added.guid, attributes, value},
         {change->variable.guid, change->attributes, change->data}},
        true);
  }
  return 0;
}
