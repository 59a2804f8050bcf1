// Variable stores in files, as fwpack vars list and set take them: the store read from a file,
// and a copy of it written with variables set from their option texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/VariableStore.h"

namespace image {

// A store as fwpack vars list reads it: its records, and why vars set would refuse it.
struct ListedStore {
  VariableStore store;
  std::vector<std::string> refusals;  // SetRefusals: store.faults first
};

// The store of the store file or firmware image at path (ReadVariableStore) and its
// refusals; a FormatError names path.
ListedStore ReadVariableStoreFile(const std::string& path);

// The bytes of hex digit pairs (ParseHexBytes); throws FormatError naming the --hex option for
// no digits, an odd number of them or a character that is no hex digit, with its position.
std::vector<uint8_t> ParseHexData(const std::string& text);

// Bytes as an option gives them: those of a file (when file is not empty) or hex digits.
struct DataSetting {
  std::string file;
  std::string hex;
};

// One variable as fwpack vars set's options give it (see NewVariable): the name and
// attributes, the vendor GUID's text, its data and the changes to it as texts.
struct VariableSetting {
  std::string name;
  std::string guid;
  std::optional<uint32_t> attributes;
  std::optional<DataSetting> data;
  struct Patch {
    uint64_t offset;
    std::optional<DataSetting> data;
  };
  std::vector<Patch> patches;
};

// Gathers fwpack vars set's options in command-line order into variables: --name starts one,
// and the options up to the next --name are its own; data given right after --at is that
// change's bytes, other data the variable's whole data. Each call throws FormatError naming
// the option for one before any --name, a second --guid, --attributes or whole data for one
// variable, or an --at whose bytes are not given before the next option.
class VariableSettings {
 public:
  void AddName(const std::string& name);
  void AddGuid(const std::string& text);
  void AddAttributes(uint32_t attributes);
  void AddAt(uint64_t offset);
  void AddData(const std::string& option, const DataSetting& data);

  // The variables. Throws FormatError for none, one without --guid, one that gives neither
  // data, a change nor attributes, or an --at without its bytes.
  const std::vector<VariableSetting>& Variables() const;

 private:
  VariableSetting& Current(const std::string& option);
  std::vector<VariableSetting> variables_;
};

// Writes to output a copy of the store file or firmware image at store with the variables set
// (SetVariables with options); returns what SetVariables returned. Throws FormatError for an
// output that is the store or a data file, a bad GUID or data, or a store SetVariables refuses
// (naming store).
SetVariableResult SetVariablesInFile(const std::string& store,
                                     const std::vector<VariableSetting>& settings,
                                     const std::string& output,
                                     const SetVariableOptions& options = {});

}  // namespace image
