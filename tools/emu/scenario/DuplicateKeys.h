// The check of a scenario file for a key given twice in one object, which the JSON library
// itself would let pass (keeping the last).
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

// Reads text as a stream of events (no document built) and throws ScenarioError naming the path
// of the first key given a second time in its object, or of a value nested deeper than 64
// levels; json::exception when it is not JSON. A stream rather than the library's parser
// callback, whose cost grows with the square of an array's objects.
void CheckDuplicateKeys(const std::vector<uint8_t>& text);

}  // namespace emu
