// peirun: boots the module once on the emulated board and reports what it did.
//   peirun IMAGE [--scenario FILE] [--base ADDRESS] [--json] [--gdb PORT] [--coverage FILE] [--elf FILE]
// IMAGE is a TE image, a PEIM file or a firmware volume; from a file or a volume the module
// runs at its flash address (ADDRESS is where the file or volume starts).
// Exit status: 0 the module returned with no violation, 1 a violation ended or marked the
// run, 2 bad usage, image or scenario (message on stderr naming the fault).
#include <CLI/CLI.hpp>

#include "ExitStatus.h"
#include "Options.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "emu/Board.h"
#include "emu/Coverage.h"
#include "emu/GdbStub.h"
#include "emu/Report.h"
#include "emu/Scenario.h"
#include "emu/Symbols.h"
#include "image/Error.h"
#include "image/Ffs.h"
#include "image/Hex.h"
#include "image/Locate.h"

namespace {

using cli::kExitBadInput;

// The module's ELF for --gdb and --coverage: --elf, or NAME.elf beside the image.
std::string ModuleElf(const std::string& imagePath, const std::optional<std::string>& elfOption) {
  std::optional<std::string> elf = emu::FindModuleElf(imagePath, image::PeimFileOptions{}.name, elfOption);
  if (!elf) throw image::FormatError(imagePath + ": no module ELF beside the image (name it with --elf)");
  return *elf;
}

// Tells the user how to attach gdb and load the module's symbols where this boot runs them.
void PrintGdbCommands(uint16_t port, const std::string& elf, uint32_t runEntry) {
  const emu::Symbols symbols = emu::Symbols::Load(elf);
  const auto delta = static_cast<int32_t>(symbols.RelocationDelta(runEntry));
  const std::string offset = (delta < 0 ? "-" : "") + image::Hex(delta < 0 ? -int64_t{delta} : delta);
  std::cerr << "peirun: waiting for gdb on 127.0.0.1:" << port << "; in gdb:\n"
            << "peirun: gdb: target remote 127.0.0.1:" << port << "\n"
            << "peirun: gdb: add-symbol-file " << std::filesystem::absolute(elf).string() << " -o " << offset
            << "\n";
}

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
  std::optional<uint16_t> gdbPort;
  std::string coveragePath;
  std::optional<std::string> elfPath;
  app.add_option("--gdb", gdbPort,
                 "Wait for gdb on 127.0.0.1:PORT (0: a free port) and run the boot under its control");
  app.add_option("--coverage", coveragePath,
                 "Add the boot's line and branch coverage of the module's sources to this lcov tracefile");
  app.add_option("--elf", elfPath, "The module's linked ELF (default: NAME.elf beside IMAGE)");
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
    // This boot's counts go to FILE only, even when the environment names a tracefile too.
    if (!coveragePath.empty()) ::unsetenv("EMU_COVERAGE");
    emu::Board board;
    std::optional<emu::Coverage> coverage;
    if (!coveragePath.empty()) {
      const std::string elf = ModuleElf(imagePath, elfPath);
      coverage.emplace(elf);
      if (!coverage->Built(module.te)) throw image::FormatError(imagePath + ": not built from " + elf);
    }
    std::optional<emu::GdbStub> stub;
    if (gdbPort) {
      stub.emplace(*gdbPort, std::cerr);
      PrintGdbCommands(stub->Port(), ModuleElf(imagePath, elfPath), module.te.EntryAddress(scenario.loadAddress));
      stub->Accept();
    }
    emu::ObserverList observers({coverage ? &*coverage : nullptr, stub ? &*stub : nullptr});
    if (!observers.Empty()) board.SetObserver(&observers);
    const emu::Report report = board.Boot(module.te, scenario);
    if (coverage) emu::lcov::MergeIntoFile(coveragePath, coverage->Trace());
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
