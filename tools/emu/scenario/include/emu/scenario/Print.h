// A scenario written back as the JSON file that reads to it, every key at its value.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "emu/scenario/Scenario.h"

namespace emu {

// The scenario with every key at its value, as a file ParseScenario reads back to the same
// scenario; load_address only where the scenario named it (without it a TE image runs where
// it runs unrelocated). A variable is written as a size, its most common byte and the other
// bytes (or as hex data when that is shorter).
nlohmann::json ScenarioToJson(const Scenario& s);

}  // namespace emu
