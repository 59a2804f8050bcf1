// What the scenario's types know of themselves: the services' names, shadowed variables.
#include "emu/scenario/Scenario.h"

namespace emu {

const char* ServiceName(Service service) {
  static constexpr const char* kNames[kServiceCount] = {"LocatePpi", "GetVariable", "GetHobList",
                                                        "AllocatePool", "InstallPpi"};
  return kNames[static_cast<int>(service)];
}

bool VariableShadowed(const Scenario& s, size_t i) {
  for (size_t k = i + 1; k < s.variables.size(); ++k)
    if (s.variables[k].name == s.variables[i].name && s.variables[k].guid == s.variables[i].guid)
      return true;
  return false;
}

}  // namespace emu
