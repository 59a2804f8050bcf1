// What peirun's commands share: the image options' declarations and the module prepared for
// a boot.
#include <iostream>

#include "Commands.h"
#include "Options.h"

namespace peirun {

// Returns the option so that a caller can tighten it: explain chains required() onto it, while the
// declaration itself demands nothing.
CLI::Option* AddImage(CLI::App& app, std::string& image) {
  return app.add_option("IMAGE", image,
                        "TE image, PEIM file, firmware volume or whole firmware image to boot");
}

void AddBase(CLI::App& app, std::optional<uint32_t>& base) {
  cli::AddNumberOption(
      app, "--base", base,
      "Flash address of the image's, volume's or file's first byte, or the TE header's address "
      "(default: an image or volume ends at 4 GiB; a TE image runs at the scenario's "
      "load_address)");
}

void AddElf(CLI::App& app, std::optional<std::string>& elf) {
  app.add_option("--elf", elf,
                 "The module's ELF for source lines (default: NAME.elf beside the image)");
}

// The module is loaded first because both later steps take it, and the placement takes the
// scenario as well. If one of these calls throws, `refusal` keeps its old value, and main then
// prints the exception's own text.
Prepared Prepare(const ImageOptions& o, std::string& refusal) {
  emu::Module m = emu::LoadModule(o.image, o.base, o.elf, std::cerr);
  emu::Scenario s = emu::ScenarioFor(m, o.scenario, o.base.has_value());
  emu::Placement placement = emu::PlacementOf(m, s, o.base);
  // Handed out separately, since a boot that throws later returns no Prepared to read it from.
  refusal = placement.refusal;
  return {std::move(m), std::move(s), std::move(placement)};
}

}  // namespace peirun
