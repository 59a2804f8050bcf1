// fwpack te: the linked ELF32 module converted to a TE image, and its summary.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "image/Hex.h"
#include "image/Package.h"

namespace fwpack {

namespace {

using image::Hex;

struct TeOptions {
  std::string input;
  std::string output;
};

// One line per section, the relocation count, the entry RVA and the TE size.
void PrintTeSummary(const image::TeImage& te) {
  for (const image::SectionHeader& s : te.Sections()) {
    std::printf("%-8s rva %s size %s\n", image::SectionName(s).c_str(),
                Hex(s.VirtualAddress, 8).c_str(), Hex(s.VirtualSize, 8).c_str());
  }
  std::printf("relocations %zu\n", te.HighLowSites().size());
  std::printf("entry rva %s\n", Hex(te.Header().AddressOfEntryPoint, 8).c_str());
  std::printf("te size %s (%u bytes)\n", Hex(te.Size()).c_str(), te.Size());
}

int RunTe(const TeOptions& options) {
  PrintTeSummary(image::ConvertElfFile(options.input, options.output));
  return 0;
}

}  // namespace

void AddTeCommand(CLI::App& app, Run& run) {
  auto options = std::make_shared<TeOptions>();
  CLI::App* te = app.add_subcommand("te", "Convert the linked ELF32 module to a TE image");
  te->add_option("input", options->input, "Linked ELF32 module")->required();
  te->add_option("-o,--output", options->output, "TE image to write")->required();
  RunOnParse(*te, run, options, RunTe);
}

}  // namespace fwpack
