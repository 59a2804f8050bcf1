// The module as peirun boots it: found in the file it was given (a TE image, a PEIM file, a
// volume or a whole firmware image), placed where it runs, its symbols when its ELF is known,
// and one boot of it with the scenario's notes and source lines in the report.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "emu/boot/Board.h"
#include "emu/debug/Symbols.h"
#include "emu/report/Report.h"
#include "emu/scenario/Scenario.h"
#include "image/Locate.h"

namespace emu {

struct Module {
  std::string path;
  image::LocatedModule located;
  std::optional<Symbols> symbols;
};

// Reads the module from the file at `path`. Without `base`, a volume or PEIM file runs where
// its TE image was rebased to run (the address its ImageBase and StrippedSize give); a whole
// firmware image where it places the module's volume. The symbols come from `elf`, or from
// NAME.elf beside the image when that ELF can be read, carries DWARF and describes the image
// (else a line on `log` says why and the boot has no source lines). Throws
// image::FormatError naming the file, and when `elf` cannot be read or was not built for the
// image.
Module LoadModule(const std::string& path, std::optional<uint32_t> base,
                  const std::optional<std::string>& elf, std::ostream& log);

// The module's ELF that coverage needs: `elf`, or NAME.elf beside the image. Throws
// image::FormatError when there is none.
std::string ModuleElf(const std::string& imagePath, const std::optional<std::string>& elf);

// The scenario of a file (every key at its default without one), placed where the module
// lies; a bare TE image runs at the scenario's load_address when it names one and no base
// was given.
Scenario ScenarioFor(const Module& m, const std::string& scenarioPath, bool baseGiven);

// What chose the TE header's address: the words the readable report gives it, and the words
// a message about an address the board refuses starts with.
struct Placement {
  std::string why;
  std::string refusal;
};
Placement PlacementOf(const Module& m, const Scenario& s, std::optional<uint32_t> base);

// Boots the module: the report with the scenario's notes and, when the symbols are known,
// every event's source line.
Report BootModule(Board& board, const Module& m, const Scenario& s);

}  // namespace emu
