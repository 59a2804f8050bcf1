// The author's hints: what a boot shows the scenario gave that the module never used.
#include "emu/scenario/Notes.h"

#include <algorithm>

#include "image/Guids.h"

namespace emu {

std::vector<std::string> ScenarioNotes(const Scenario& s,
                                       const std::vector<VariableRequest>& requests) {
  std::vector<std::string> notes;
  for (size_t i = 0; i < s.variables.size(); ++i) {
    const Variable& v = s.variables[i];
    const bool read =
        std::any_of(requests.begin(), requests.end(), [&v](const VariableRequest& request) {
          return request.name == v.name && request.guid == v.guid;
        });
    // Named where the scenario file gives it: in the store, or by its index in `variables`.
    const std::string where = i < s.storeVariables
                                  ? std::string("variable_store's")
                                  : "variables[" + std::to_string(i - s.storeVariables) + "]";
    if (!read)
      notes.push_back(where + " \"" + v.name + "\" " + GuidText(v.guid) +
                      ": this variable was never read");
  }
  if (s.rawHobList) return notes;
  bool boardTableSeen = false;
  for (size_t i = 0; i < s.hobs.size(); ++i) {
    const HobEntry& h = s.hobs[i];
    if (!h.guid) continue;
    const std::string at = "hobs[" + std::to_string(i) + "] " + GuidText(*h.guid);
    if (*h.guid != image::kBoardTableHobGuid)
      notes.push_back(at + ": not a GUID the module looks for (the board table's HOB is " +
                      GuidText(image::kBoardTableHobGuid) + ")");
    else if (boardTableSeen)
      notes.push_back(at + ": a second board-table HOB; the module takes the first");
    boardTableSeen = boardTableSeen || *h.guid == image::kBoardTableHobGuid;
  }
  return notes;
}

}  // namespace emu
