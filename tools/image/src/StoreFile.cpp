// Reading a variable store from a file, and writing a copy with a variable set.
#include "image/StoreFile.h"

#include <utility>

#include "AboutFile.h"
#include "image/FileKind.h"
#include "image/Hex.h"
#include "image/Package.h"
#include "image/PeimSettings.h"
#include "image/Te.h"

namespace image {

// Reads the whole file, then its store.
VariableStore ReadVariableStoreFile(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  return AboutFile(path, [&] { return ReadVariableStore(bytes); });
}

// Pairs of hex digits, nothing else.
std::vector<uint8_t> ParseHexData(const std::string& text) {
  ParsedHexBytes parsed = ParseHexBytes(text);
  if (parsed.oddLength) throw FormatError("--hex: an odd number of hex digits");
  if (parsed.badDigit) {
    throw FormatError("--hex: not a hex digit at position " + std::to_string(*parsed.badDigit));
  }
  return std::move(parsed.bytes);
}

// Checks the output and the texts before reading the store, then sets and writes.
SetVariableResult SetVariableInFile(const std::string& store, const VariableSetting& setting,
                                    const std::string& output) {
  CheckOutputPath(output);
  RefuseSameFile(store, output);
  NewVariable variable = setting.variable;
  variable.guid = ParseGuidSetting("--guid", setting.guid);
  if (!setting.dataFile.empty()) {
    RefuseSameFile(setting.dataFile, output);
    variable.data = ReadNonEmptyFile(setting.dataFile);
  } else {
    variable.data = ParseHexData(setting.hex);
  }
  const std::vector<uint8_t> bytes = ReadFile(store);
  SetVariableResult result = AboutFile(store, [&] { return SetVariable(bytes, variable); });
  WriteFile(output, result.bytes);
  return result;
}

}  // namespace image
