// Reading a variable store from a file, gathering vars set's options into variables, and
// writing a copy of the store with them set.
#include "image/StoreFile.h"

#include <utility>

#include "Wording.h"
#include "image/FileKind.h"
#include "image/Hex.h"
#include "image/Package.h"
#include "image/PeimSettings.h"
#include "image/Te.h"

namespace image {

namespace {

// The bytes data names, read or parsed; a data file that is output is refused.
std::vector<uint8_t> ReadData(const DataSetting& data, const std::string& output) {
  if (data.file.empty()) return ParseHexData(data.hex);
  RefuseSameFile(data.file, output);
  return ReadNonEmptyFile(data.file);
}

// The variable setting gives, its texts read.
NewVariable ReadSetting(const VariableSetting& setting, const std::string& output) {
  NewVariable variable{
      setting.name, ParseGuidSetting("--guid", setting.guid), setting.attributes, {}, {}};
  if (setting.data) variable.data = ReadData(*setting.data, output);
  for (const VariableSetting::Patch& p : setting.patches) {
    variable.patches.push_back({p.offset, ReadData(*p.data, output)});
  }
  return variable;
}

// True when v's last --at has no bytes yet.
bool AwaitsBytes(const VariableSetting& v) { return !v.patches.empty() && !v.patches.back().data; }

std::string AtWithoutBytes(const VariableSetting& v) {
  return "--at " + Hex(v.patches.back().offset) + " of variable " + v.name +
         " is not followed by its bytes (--hex or --data-file)";
}

}  // namespace

// Reads the whole file, then its store.
ListedStore ReadVariableStoreFile(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  ListedStore listed{Naming(path, [&] { return ReadVariableStore(bytes); }), {}};
  listed.refusals = SetRefusals(bytes, listed.store);
  return listed;
}

// Pairs of hex digits, at least one, nothing else.
std::vector<uint8_t> ParseHexData(const std::string& text) {
  if (text.empty()) throw FormatError("--hex: no hex digits, the data is empty");
  ParsedHexBytes parsed = ParseHexBytes(text);
  if (parsed.oddLength) throw FormatError("--hex: an odd number of hex digits");
  if (parsed.badDigit) {
    throw FormatError("--hex: not a hex digit at position " + std::to_string(*parsed.badDigit));
  }
  return std::move(parsed.bytes);
}

// The variable the options after the last --name describe.
VariableSetting& VariableSettings::Current(const std::string& option) {
  if (variables_.empty()) {
    throw FormatError(option + " before any --name: each variable's options follow its --name");
  }
  return variables_.back();
}

void VariableSettings::AddName(const std::string& name) {
  VariableSetting& v = variables_.emplace_back();
  v.name = name;
}

void VariableSettings::AddGuid(const std::string& text) {
  VariableSetting& v = Current("--guid");
  if (!v.guid.empty()) throw FormatError("--guid given twice for variable " + v.name);
  v.guid = text;
}

void VariableSettings::AddAttributes(uint32_t attributes) {
  VariableSetting& v = Current("--attributes");
  if (v.attributes) throw FormatError("--attributes given twice for variable " + v.name);
  v.attributes = attributes;
}

void VariableSettings::AddAt(uint64_t offset) {
  VariableSetting& v = Current("--at");
  if (AwaitsBytes(v)) throw FormatError(AtWithoutBytes(v));
  v.patches.push_back({offset, std::nullopt});
}

// Right after --at, the change's bytes; else the whole data.
void VariableSettings::AddData(const std::string& option, const DataSetting& data) {
  VariableSetting& v = Current(option);
  if (AwaitsBytes(v)) {
    v.patches.back().data = data;
  } else if (v.data) {
    throw FormatError(option + ": variable " + v.name +
                      " has its data already (put --at OFFSET before bytes that change it)");
  } else {
    v.data = data;
  }
}

const std::vector<VariableSetting>& VariableSettings::Variables() const {
  if (variables_.empty()) throw FormatError("no variable: give --name");
  for (const VariableSetting& v : variables_) {
    if (v.guid.empty()) throw FormatError("variable " + v.name + " has no --guid");
    if (!v.data && v.patches.empty() && !v.attributes) {
      throw FormatError("variable " + v.name +
                        " sets nothing: give its data (--hex or --data-file), a change (--at "
                        "OFFSET then its bytes) or --attributes");
    }
    if (AwaitsBytes(v)) throw FormatError(AtWithoutBytes(v));
  }
  return variables_;
}

// Checks the output and the texts before reading the store, then sets and writes.
SetVariableResult SetVariablesInFile(const std::string& store,
                                     const std::vector<VariableSetting>& settings,
                                     const std::string& output, const SetVariableOptions& options) {
  CheckOutputPath(output);
  RefuseSameFile(store, output);
  std::vector<NewVariable> variables;
  for (const VariableSetting& setting : settings) variables.push_back(ReadSetting(setting, output));
  const std::vector<uint8_t> bytes = ReadFile(store);
  SetVariableResult result = Naming(store, [&] { return SetVariables(bytes, variables, options); });
  WriteFile(output, result.bytes);
  return result;
}

}  // namespace image
