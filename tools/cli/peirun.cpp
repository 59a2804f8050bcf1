// peirun: boots the module once on the emulated board and reports what it did.
//   peirun IMAGE [--scenario FILE] [--base ADDRESS] [--json]
// IMAGE is a TE image, a PEIM file or a firmware volume; from a file or a volume the module
// runs at its flash address (ADDRESS is where the file or volume starts).
// Exit status: 0 the module returned with no violation, 1 a violation ended or marked the
// run, 2 bad usage, image or scenario (message on stderr naming the fault).
#include <CLI/CLI.hpp>

#include "ExitStatus.h"
#include "Options.h"

#include <exception>
#include <optional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "emu/Board.h"
#include "emu/Report.h"
#include "emu/Scenario.h"
#include "image/Locate.h"

namespace {

using cli::kExitBadInput;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Boot the module once on the emulated board and report what it did"};
  std::string imagePath;
  std::string scenarioPath;
  bool json = false;
  std::optional<uint32_t> base;
  app.add_option("IMAGE", imagePath, "TE image, PEIM file or firmware volume to boot")->required();
  cli::AddNumberOption(app, "--base", base,
                 "Flash address of the volume's or file's first byte, or the TE header's address "
                 "(default: a volume ends at 4 GiB; a TE image runs at the scenario's load_address)");
  app.add_option("--scenario", scenarioPath, "Scenario JSON file (default: every key at its default)");
  app.add_flag("--json", json, "Print the JSON report instead of the readable one");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli::ReportParseError(app, e, "peirun");
  }

  try {
    std::vector<uint8_t> bytes = image::ReadFile(imagePath);
    const image::LocatedModule module = [&] {
      try {
        return image::LocateModule(bytes, base);
      } catch (const image::FormatError& e) {
        throw image::FormatError(imagePath + ": " + e.what());
      }
    }();
    emu::Scenario scenario = scenarioPath.empty() ? emu::Scenario{} : emu::LoadScenarioFile(scenarioPath);
    if (module.container != image::ModuleContainer::kTe || base) scenario.loadAddress = module.teAddress;
    emu::Board board;
    const emu::Report report = board.Boot(module.te, scenario);
    if (json)
      std::cout << emu::ReportToJson(report).dump(2) << "\n";
    else
      std::cout << emu::FormatReadable(report);
    return emu::ExitStatus(report);
  } catch (const std::exception& e) {
    std::cerr << "peirun: " << e.what() << "\n";
  }
  return kExitBadInput;
}
