// Hints for a scenario's author from one boot of it: inputs the module never used.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emu/scenario/Scenario.h"

namespace emu {

// A variable the module asked the variable service for.
struct VariableRequest {
  std::string name;
  std::optional<Guid> guid;  // empty when the module's GUID could not be read
};

// Variables the module never asked for, GUID-extension HOBs it does not look for, a
// board-table HOB after the first.
std::vector<std::string> ScenarioNotes(const Scenario& s,
                                       const std::vector<VariableRequest>& requests);

}  // namespace emu
