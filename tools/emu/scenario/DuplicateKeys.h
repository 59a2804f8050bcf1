// The check of a scenario file for a key given twice in one object, which the JSON library
// itself would let pass (keeping the last).
#pragma once

#include <nlohmann/json.hpp>

namespace emu {

// A parser callback that throws ScenarioError naming the path of the second key.
nlohmann::json::parser_callback_t DuplicateKeyCheck();

}  // namespace emu
