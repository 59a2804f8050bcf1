// peirun --print-scenario [--scenario FILE]: the effective scenario, every key at its value.
#include <iostream>
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "ExitStatus.h"
#include "emu/scenario/Print.h"
#include "emu/scenario/Read.h"

namespace peirun {

void PrintScenario::Declare(CLI::App& app) {
  app.add_flag("--print-scenario", given,
               "Print the effective scenario, every key at its value, and boot nothing");
}

int PrintScenario::Run(const std::string& scenarioPath) const {
  const emu::Scenario s =
      scenarioPath.empty() ? emu::Scenario{} : emu::LoadScenarioFile(scenarioPath);
  std::cout << emu::ScenarioToJson(s).dump(2) << "\n";
  return cli::kExitOk;
}

}  // namespace peirun
