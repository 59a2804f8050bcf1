// fwpack pe32: the linked ELF32 module converted to the PE32 image a firmware build takes as a
// binary PEIM, and, when asked, the .depex file of its dependency beside it.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "image/Hex.h"
#include "image/Package.h"

namespace fwpack {

namespace {

struct Pe32Options {
  std::string input;
  std::string output;
  std::string depex = "variable-ppi";
  std::string depexOutput;
};

int RunPe32(const Pe32Options& options) {
  const image::BinaryPeim built = image::ConvertElfToBinaryPeim(options.input, options.output,
                                                                options.depex, options.depexOutput);
  std::printf("pe32 size %s (%zu bytes)\n", image::Hex(built.pe32.size()).c_str(),
              built.pe32.size());
  if (!options.depexOutput.empty()) std::printf("depex size %zu bytes\n", built.depex.size());
  return 0;
}

}  // namespace

void AddPe32Command(CLI::App& app, Run& run) {
  auto options = std::make_shared<Pe32Options>();
  CLI::App* pe32 = app.add_subcommand(
      "pe32", "Convert the linked ELF32 module to a PE32 image for a firmware build");
  pe32->add_option("input", options->input, "Linked ELF32 module")->required();
  pe32->add_option("-o,--output", options->output, "PE32 image (.efi) to write")->required();
  pe32->add_option("--depex-output", options->depexOutput,
                   "Also write the dependency expression to this .depex file");
  pe32->add_option("--depex", options->depex,
                   "Dependency written there: variable-ppi (default), true or ppi:GUID");
  RunOnParse(*pe32, run, options, RunPe32);
}

}  // namespace fwpack
