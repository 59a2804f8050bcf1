// Variable stores in files, as fwpack vars list and set take them: the store read from a file,
// and a copy of it written with a variable set from its option texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/VariableStore.h"

namespace image {

// The store of the store file or firmware image at path (ReadVariableStore); a FormatError
// names path.
VariableStore ReadVariableStoreFile(const std::string& path);

// The bytes of hex digit pairs (ParseHexBytes); throws FormatError naming the --hex option for
// an odd number of digits or a character that is no hex digit, with its position.
std::vector<uint8_t> ParseHexData(const std::string& text);

// A variable as fwpack vars set's options give it: the name and attributes, the vendor GUID's
// text, and the data as a file to read (when dataFile is not empty) or as hex digits.
struct VariableSetting {
  NewVariable variable;  // its guid and data come from the texts below
  std::string guid;
  std::string dataFile;
  std::string hex;
};

// Writes to output a copy of the store file or firmware image at store with the variable set
// (SetVariable); returns what SetVariable returned. Throws FormatError for an output that is
// the store or the data file, a bad GUID or data, or a store SetVariable refuses (naming store).
SetVariableResult SetVariableInFile(const std::string& store, const VariableSetting& setting,
                                    const std::string& output);

}  // namespace image
