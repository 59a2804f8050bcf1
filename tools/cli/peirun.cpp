// peirun: boots a TE image once on the emulated board and reports what it did.
//   peirun IMAGE [--scenario FILE] [--json]
// Exit status: 0 the module returned with no violation, 1 a violation ended or marked the
// run, 2 bad usage, image or scenario (message on stderr naming the fault).
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "emu/Board.h"
#include "emu/Report.h"
#include "emu/Scenario.h"
#include "image/Te.h"

namespace {

constexpr int kExitBadInput = 2;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Boot a TE image once on the emulated board and report what it did"};
  std::string imagePath;
  std::string scenarioPath;
  bool json = false;
  app.add_option("IMAGE", imagePath, "TE image to boot")->required();
  app.add_option("--scenario", scenarioPath, "Scenario JSON file (default: every key at its default)");
  app.add_flag("--json", json, "Print the JSON report instead of the readable one");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitBadInput;
  }

  try {
    std::vector<uint8_t> bytes = image::ReadFile(imagePath);
    const image::TeImage te = [&] {
      try {
        return image::TeImage::Parse(std::move(bytes));
      } catch (const image::FormatError& e) {
        throw image::FormatError(imagePath + ": " + e.what());
      }
    }();
    const emu::Scenario scenario = scenarioPath.empty() ? emu::Scenario{} : emu::LoadScenarioFile(scenarioPath);
    emu::Board board;
    const emu::Report report = board.Boot(te, scenario);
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
