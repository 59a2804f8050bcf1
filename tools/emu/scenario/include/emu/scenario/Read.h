// Scenarios read strictly from JSON: an unknown key, a wrong type or an out-of-range value is
// an error naming its JSON path.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "emu/scenario/Scenario.h"

namespace emu {

// A relative `variable_store` path is taken from baseDirectory (LoadScenarioFile: the
// scenario file's directory; "" here: the current directory).
Scenario ParseScenario(const nlohmann::json& j, const std::string& baseDirectory = "");
// Also refuses a key given twice in one object.
Scenario LoadScenarioFile(const std::string& path);

}  // namespace emu
