// peirun: boots the module on the emulated board and reports what it did.
//   peirun IMAGE [--scenario FILE] [--base ADDRESS] [--elf FILE] [--json] [--full-trace]
//                [--gdb PORT] [--coverage FILE]
//   peirun --print-scenario [--scenario FILE]
//   peirun explain IMAGE [--scenario FILE] [--base ADDRESS] [--elf FILE] [--full-trace]
//   peirun diff IMAGE [IMAGE2] [--scenario FILE [--scenario FILE2] | --scenarios DIR] [--base
//   ADDRESS]
// IMAGE is a TE image, a PEIM file, a firmware volume or a whole firmware image. A TE image
// runs where it runs unrelocated (its ImageBase and StrippedSize), or at ADDRESS, or at the
// scenario's load_address; a volume or a file where its TE image runs unrelocated, or where
// it lies when ADDRESS says where it starts; an image where it lies (ADDRESS: where it
// starts), from inside compressed data where its volume's images say it runs. The module's ELF,
// beside the image or named by --elf, gives every event its function and source line.
// Exit status: 0 the module returned with no violation (diff: the runs do the same), 1 a
// violation ended or marked the run (diff: they differ), 2 bad usage, image or scenario
// (message on stderr naming the fault), 3 an internal error of the tool.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ExitStatus.h"
#include "Options.h"
#include "emu/report/Json.h"
#include "emu/report/Readable.h"
#include "emu/debug/SourceLines.h"
#include "emu/boot/Board.h"
#include "emu/coverage/Coverage.h"
#include "emu/analysis/Diff.h"
#include "emu/analysis/Explain.h"
#include "emu/debug/GdbStub.h"
#include "emu/report/Report.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Print.h"
#include "emu/scenario/Notes.h"
#include "emu/scenario/Scenario.h"
#include "emu/debug/Symbols.h"
#include "image/Error.h"
#include "image/Ffs.h"
#include "image/Hex.h"
#include "image/Locate.h"

namespace {

using cli::kExitBadInput;

// The module's ELF that --coverage needs: --elf, or NAME.elf beside the image.
std::string ModuleElf(const std::string& imagePath, const std::optional<std::string>& elfOption) {
  std::optional<std::string> elf =
      emu::FindModuleElf(imagePath, image::PeimFileOptions{}.name, elfOption);
  if (!elf)
    throw image::FormatError(imagePath + ": no module ELF beside the image (name it with --elf)");
  return *elf;
}

// Tells the user how to attach gdb and load the module's symbols where this boot runs them
// (without an ELF, gdb debugs the machine code alone).
void PrintGdbCommands(uint16_t port, const std::optional<emu::Symbols>& symbols,
                      uint32_t runEntry) {
  std::cerr << "peirun: waiting for gdb on 127.0.0.1:" << port << "; in gdb:\n"
            << "peirun: gdb: target remote 127.0.0.1:" << port << "\n";
  if (!symbols) {
    std::cerr
        << "peirun: no module ELF beside the image (name it with --elf): gdb has no symbols\n";
    return;
  }
  const auto delta = static_cast<int32_t>(symbols->RelocationDelta(runEntry));
  std::cerr << "peirun: gdb: add-symbol-file "
            << std::filesystem::absolute(symbols->Path()).string() << " -o "
            << image::SignedHex(delta) << "\n";
}

// The image to boot with what belongs to it: where it runs and its symbols, if found.
struct Module {
  std::string path;
  image::LocatedModule located;
  std::optional<emu::Symbols> symbols;
};

// Without --base, a volume or PEIM file runs where its TE image was rebased to run (the
// address its ImageBase and StrippedSize give); a whole firmware image where it places
// the module's volume.
image::LocatedModule Locate(const std::vector<uint8_t>& bytes, std::optional<uint32_t> base) {
  if (base) return image::LocateModule(bytes, base);
  std::optional<image::LocatedModule> located;
  try {
    located = image::LocateModule(bytes);
  } catch (const image::FormatError&) {
    // A PEIM file needs a flash address to be read at; its TE image then says where it runs.
    std::optional<image::LocatedModule> file;
    try {
      file = image::LocateModule(bytes, 0);
    } catch (const image::FormatError&) {
    }
    if (!file || file->container != image::ModuleContainer::kFfsFile) throw;
    located = std::move(file);
  }
  if (located->container == image::ModuleContainer::kVolume ||
      located->container == image::ModuleContainer::kFfsFile)
    located->teAddress = located->te.LinkedAddress();
  return std::move(*located);
}

Module LoadModule(const std::string& path, std::optional<uint32_t> base,
                  const std::optional<std::string>& elf) {
  std::vector<uint8_t> bytes = image::ReadFile(path);
  image::LocatedModule located = [&] {
    try {
      return Locate(bytes, base);
    } catch (const image::FormatError& e) {
      throw image::FormatError(path + ": " + e.what());
    }
  }();
  Module m{path, std::move(located), std::nullopt};
  const std::optional<std::string> found =
      emu::FindModuleElf(path, image::PeimFileOptions{}.name, elf);
  if (!found) return m;
  emu::Symbols symbols = emu::Symbols::Load(*found);
  if (symbols.Describes(m.located.te)) {
    m.symbols = std::move(symbols);
  } else if (elf) {
    throw image::FormatError(path + ": not built from " + *found);
  } else {
    std::cerr << "peirun: " << *found << " is not the ELF " << path
              << " was built from; no source lines\n";
  }
  return m;
}

// The scenario of a file (every key at its default without one), placed where the module
// lies; a bare TE image runs at the scenario's load_address when it names one and --base
// does not.
emu::Scenario ScenarioFor(const Module& m, const std::string& scenarioPath, bool baseGiven) {
  emu::Scenario s = scenarioPath.empty() ? emu::Scenario{} : emu::LoadScenarioFile(scenarioPath);
  if (baseGiven || m.located.container != image::ModuleContainer::kTe || !s.loadAddressGiven)
    s.loadAddress = m.located.teAddress;
  return s;
}

// What chose the TE header's address: the line peirun prints about it, and the words a
// message about an address the board refuses starts with.
struct Placement {
  std::string why;
  std::string refusal;
};

Placement PlacementOf(const Module& m, const emu::Scenario& s, std::optional<uint32_t> base) {
  const std::string at = image::Hex(s.loadAddress, 8);
  if (base) return {"--base", "--base " + image::Hex(*base, 8)};
  switch (m.located.container) {
    case image::ModuleContainer::kTe:
      if (s.loadAddressGiven) return {"the scenario's load_address", "load_address"};
      return {"where the TE image runs unrelocated",
              m.path + ": the TE image runs unrelocated at " + at};
    case image::ModuleContainer::kVolume:
    case image::ModuleContainer::kFfsFile:
      return {"where its TE image runs unrelocated",
              m.path + ": its TE image runs unrelocated at " + at};
    case image::ModuleContainer::kImage:
      break;
  }
  return {"where the firmware image places it (" + m.located.where + ")",
          m.path + ": the module lies at " + at};
}

emu::Report Boot(emu::Board& board, const Module& m, const emu::Scenario& s) {
  emu::Report report = board.Boot(m.located.te, s);
  std::vector<emu::VariableRequest> requests;
  for (const emu::Event& e : report.trace)
    if (e.kind == emu::EventKind::GetVariable) requests.push_back({e.name, e.guid});
  report.notes = emu::ScenarioNotes(s, requests);
  if (m.symbols)
    emu::AttachSourceLines(report, *m.symbols, m.located.te.EntryAddress(s.loadAddress));
  return report;
}

int RunDiff(const std::vector<std::string>& images, const std::vector<std::string>& scenarios,
            const std::string& folder, std::optional<uint32_t> base) {
  // The pairs of runs to compare: (image, scenario) on each side.
  struct Pair {
    std::string scenarioA, scenarioB;
  };
  std::vector<Pair> pairs;
  if (!folder.empty()) {
    if (images.size() != 2 || !scenarios.empty())
      throw image::FormatError(
          "diff: --scenarios DIR compares two images (and takes no --scenario)");
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.path().extension() == ".json") files.push_back(entry.path().string());
    if (error)
      throw image::FormatError(folder + ": cannot read the folder (" + error.message() + ")");
    if (files.empty()) throw image::FormatError(folder + ": no scenario (*.json) in the folder");
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) pairs.push_back({f, f});
  } else if (images.size() == 2 && scenarios.size() <= 1) {
    const std::string s = scenarios.empty() ? "" : scenarios[0];
    pairs.push_back({s, s});
  } else if (images.size() == 1 && scenarios.size() == 2) {
    pairs.push_back({scenarios[0], scenarios[1]});
  } else {
    throw image::FormatError(
        "diff: give two images (with at most one --scenario, or --scenarios DIR), "
        "or one image with two --scenario files");
  }

  const Module a = LoadModule(images[0], base, std::nullopt);
  const std::optional<Module> second =
      images.size() == 2 ? std::optional(LoadModule(images[1], base, std::nullopt)) : std::nullopt;
  const Module& b = second ? *second : a;
  emu::Board board;
  bool differ = false;
  for (const Pair& pair : pairs) {
    const emu::Report left = Boot(board, a, ScenarioFor(a, pair.scenarioA, base.has_value()));
    const emu::Report right = Boot(board, b, ScenarioFor(b, pair.scenarioB, base.has_value()));
    const emu::RunDifference d = emu::CompareRuns(left, right);
    const std::string name = [&] {
      const std::string sa = pair.scenarioA.empty() ? "(no scenario)" : pair.scenarioA;
      if (images.size() == 2) return sa;
      return sa + " vs " + pair.scenarioB;
    }();
    std::cout << emu::FormatDifference(name, left, right, d);
    differ = differ || !d.Same();
  }
  return differ ? cli::kExitViolation : cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Boot the module on the emulated board and report what it did"};
  app.require_subcommand(0, 1);
  std::string imagePath;
  std::string scenarioPath;
  std::optional<std::string> elfPath;
  std::optional<uint32_t> base;
  bool json = false;
  bool fullTrace = false;
  bool printScenario = false;
  const char* baseHelp =
      "Flash address of the image's, volume's or file's first byte, or the TE header's address "
      "(default: an image or volume ends at 4 GiB; a TE image runs at the scenario's "
      "load_address)";
  const char* elfHelp = "The module's ELF for source lines (default: NAME.elf beside the image)";

  app.add_option("IMAGE", imagePath,
                 "TE image, PEIM file, firmware volume or whole firmware image to boot");
  cli::AddNumberOption(app, "--base", base, baseHelp);
  app.add_option("--scenario", scenarioPath,
                 "Scenario JSON file (default: every key at its default)");
  app.add_option("--elf", elfPath, elfHelp);
  app.add_flag("--json", json, "Print the JSON report instead of the readable one");
  app.add_flag("--full-trace", fullTrace,
               "Every timer reading on its own, not polling runs as one");
  app.add_flag("--print-scenario", printScenario,
               "Print the effective scenario, every key at its value, and boot nothing");
  std::optional<uint16_t> gdbPort;
  std::string coveragePath;
  cli::AddNumberOption(
      app, "--gdb", gdbPort,
      "Wait for gdb on 127.0.0.1:PORT (0: a free port) and run the boot under its control");
  app.add_option(
      "--coverage", coveragePath,
      "Add the boot's line and branch coverage of the module's sources to this lcov tracefile");

  CLI::App* explain = app.add_subcommand(
      "explain",
      "Boot once, then again with each input changed, and show where each policy byte came from");
  explain
      ->add_option("IMAGE", imagePath,
                   "TE image, PEIM file, firmware volume or whole firmware image to boot")
      ->required();
  cli::AddNumberOption(*explain, "--base", base, baseHelp);
  explain->add_option("--scenario", scenarioPath, "Scenario JSON file");
  explain->add_option("--elf", elfPath, elfHelp);
  explain->add_flag("--full-trace", fullTrace, "Every timer reading on its own");
  explain->add_flag("--json", json, "Print the JSON report with the map as its key \"from\"");

  std::vector<std::string> diffImages;
  std::vector<std::string> diffScenarios;
  std::string diffFolder;
  CLI::App* diff = app.add_subcommand("diff",
                                      "Compare two runs: two images on one scenario (or on every "
                                      "scenario of a folder), or one image on two scenarios");
  diff->add_option("IMAGES", diffImages, "One or two images")->required()->expected(1, 2);
  diff->add_option("--scenario", diffScenarios, "A scenario for both images, or two for one image")
      ->allow_extra_args(false);
  diff->add_option("--scenarios", diffFolder,
                   "Compare the two images on every *.json scenario of this folder");
  cli::AddNumberOption(*diff, "--base", base, baseHelp);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli::ReportParseError(app, e, "peirun");
  }

  std::string refusal;  // what chose the address, once known
  try {
    if (diff->parsed()) return RunDiff(diffImages, diffScenarios, diffFolder, base);
    if (printScenario) {
      const emu::Scenario s =
          scenarioPath.empty() ? emu::Scenario{} : emu::LoadScenarioFile(scenarioPath);
      std::cout << emu::ScenarioToJson(s).dump(2) << "\n";
      return cli::kExitOk;
    }
    if (imagePath.empty()) throw image::FormatError("IMAGE is required (or --print-scenario)");
    if (!coveragePath.empty()) elfPath = ModuleElf(imagePath, elfPath);
    const Module m = LoadModule(imagePath, base, elfPath);
    const emu::Scenario scenario = ScenarioFor(m, scenarioPath, base.has_value());
    const Placement placement = PlacementOf(m, scenario, base);
    refusal = placement.refusal;
    // This boot's counts go to FILE only, even when the environment names a tracefile too.
    if (!coveragePath.empty()) ::unsetenv("EMU_COVERAGE");
    emu::Board board;
    std::optional<emu::Coverage> coverage;
    if (!coveragePath.empty()) {
      coverage.emplace(*elfPath);
      if (!coverage->Built(m.located.te))
        throw image::FormatError(imagePath + ": not built from " + *elfPath);
    }
    std::optional<emu::GdbStub> stub;
    if (gdbPort) {
      stub.emplace(*gdbPort, std::cerr);
      PrintGdbCommands(stub->Port(), m.symbols, m.located.te.EntryAddress(scenario.loadAddress));
      stub->Accept();
    }
    emu::ObserverList observers({coverage ? &*coverage : nullptr, stub ? &*stub : nullptr});
    if (!observers.Empty()) board.SetObserver(&observers);
    emu::Report report = Boot(board, m, scenario);
    report.loadAddressSource = placement.why;
    if (coverage) emu::lcov::MergeIntoFile(coveragePath, coverage->Trace());
    board.SetObserver(nullptr);
    const emu::TraceForm form = fullTrace ? emu::TraceForm::Full : emu::TraceForm::Collapsed;
    if (explain->parsed()) {
      const emu::Provenance from = emu::Explain(board, m.located.te, scenario, report);
      if (json) {
        nlohmann::json j = emu::ReportToJson(report, form);
        j["from"] = emu::ProvenanceToJson(from);
        std::cout << j.dump(2) << "\n";
      } else {
        const emu::ReadableAnnex annex = emu::ProvenanceAnnex(from);
        std::cout << emu::FormatReadable(report, form, &annex);
      }
    } else if (json) {
      std::cout << emu::ReportToJson(report, form).dump(2) << "\n";
    } else {
      std::cout << emu::FormatReadable(report, form);
    }
    return emu::ExitStatus(report);
  } catch (const image::InternalError& e) {
    std::cerr << "peirun: internal error: " << e.what() << "\n";
    return cli::kExitInternal;
  } catch (const emu::PlacementError& e) {
    std::cerr << "peirun: " << (refusal.empty() ? e.what() : refusal + ": " + e.Detail()) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "peirun: " << e.what() << "\n";
  }
  return kExitBadInput;
}
