// Finding, placing and booting the module as peirun does, from whatever file holds it.
#include "emu/boot/Module.h"

#include "emu/debug/SourceLines.h"
#include "emu/scenario/Notes.h"
#include "emu/scenario/Read.h"
#include "image/Error.h"
#include "image/Ffs.h"
#include "image/Hex.h"

namespace emu {
namespace {

// The module's file name stem, for NAME.elf beside a volume or PEIM file.
std::string ModuleName() { return image::PeimFileOptions{}.name; }

// A given base goes straight to LocateModule and its result stands, with no retry and no linked
// address put in its place. Without one, the file is tried as it is first, then as a PEIM file.
image::LocatedModule Locate(const std::vector<uint8_t>& bytes, std::optional<uint32_t> base) {
  if (base) return image::LocateModule(bytes, base);
  std::optional<image::LocatedModule> located;
  try {
    located = image::LocateModule(bytes);
  } catch (const image::FormatError&) {
    // A PEIM file needs a flash address to be read at; its TE image then says where it runs.
    std::optional<image::LocatedModule> file;
    try {
      // The 0 only lets the file be parsed; the address that results is replaced by the TE image's
      // linked address below.
      file = image::LocateModule(bytes, 0);
    } catch (const image::FormatError&) {
    }
    // The inner handler has finished by now, so this rethrows the first attempt's error, not the
    // retry's. A retry that finds some other container is dropped too, since only a PEIM file may
    // be read at a made-up address.
    if (!file || file->container != image::ModuleContainer::kFfsFile) throw;
    located = std::move(file);
  }
  if (located->container == image::ModuleContainer::kVolume ||
      located->container == image::ModuleContainer::kFfsFile)
    located->teAddress = located->te.LinkedAddress();
  return std::move(*located);
}

// The variables the boot asked the variable service for.
std::vector<VariableRequest> VariableRequests(const Report& report) {
  std::vector<VariableRequest> requests;
  // Requests keep the trace's order, and a variable asked for twice is listed twice.
  for (const Event& e : report.trace)
    if (e.kind == EventKind::GetVariable) requests.push_back({e.name, e.guid});
  return requests;
}

}  // namespace

Module LoadModule(const std::string& path, std::optional<uint32_t> base,
                  const std::optional<std::string>& elf, std::ostream& log) {
  std::vector<uint8_t> bytes = image::ReadFile(path);
  image::LocatedModule located = [&] {
    try {
      return Locate(bytes, base);
    } catch (const image::FormatError& e) {
      throw image::FormatError(path + ": " + e.what());
    }
  }();
  Module m{path, std::move(located), std::nullopt};
  const std::optional<std::string> found = FindModuleElf(path, ModuleName(), elf);
  if (!found) return m;
  std::optional<Symbols> read;
  try {
    read = Symbols::Load(*found);
  } catch (const image::FormatError& e) {
    // An ELF the caller named must be usable, so its error goes on; one merely found beside the
    // image costs only the source lines.
    if (elf) throw;
    log << "peirun: " << e.what() << "; no source lines\n";
    return m;
  }
  Symbols& symbols = *read;
  // The match is tested before the move, so m.symbols stays empty unless the ELF describes this
  // image.
  if (symbols.Describes(m.located.te)) {
    m.symbols = std::move(symbols);
  } else if (elf) {
    throw image::FormatError(path + ": not built from " + *found);
  } else {
    log << "peirun: " << *found << " is not the ELF " << path
        << " was built from; no source lines\n";
  }
  return m;
}

std::string ModuleElf(const std::string& imagePath, const std::optional<std::string>& elf) {
  std::optional<std::string> found = FindModuleElf(imagePath, ModuleName(), elf);
  if (!found)
    throw image::FormatError(imagePath + ": no module ELF beside the image (name it with --elf)");
  return *found;
}

Scenario ScenarioFor(const Module& m, const std::string& scenarioPath, bool baseGiven) {
  Scenario s = scenarioPath.empty() ? Scenario{} : LoadScenarioFile(scenarioPath);
  // The scenario's address survives only for a bare TE image, with no base given and load_address
  // present; in every other case the located address overwrites it.
  if (baseGiven || m.located.container != image::ModuleContainer::kTe || !s.loadAddressGiven)
    s.loadAddress = m.located.teAddress;
  return s;
}

Placement PlacementOf(const Module& m, const Scenario& s, std::optional<uint32_t> base) {
  const std::string at = image::Hex(s.loadAddress, 8);
  // The base is tested first because it overrides a scenario's load_address, as in ScenarioFor.
  // The refusal quotes the base as given, which can differ from s.loadAddress.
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
    // Leaves the switch for the return below, the one case whose reason quotes located.where.
    case image::ModuleContainer::kImage:
      break;
  }
  return {"where the firmware image places it (" + m.located.where + ")",
          m.path + ": the module lies at " + at};
}

Report BootModule(Board& board, const Module& m, const Scenario& s) {
  Report report = board.Boot(m.located.te, s);
  // The notes need the finished trace, so they follow the boot.
  report.notes = ScenarioNotes(s, VariableRequests(report));
  if (m.symbols) AttachSourceLines(report, *m.symbols, m.located.te.EntryAddress(s.loadAddress));
  return report;
}

}  // namespace emu
