// fwpack cores: the PEI and DXE cores of a firmware image and the processor each is built for.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "ExitStatus.h"
#include "image/Cores.h"
#include "image/Error.h"
#include "image/FileKind.h"
#include "image/Hex.h"
#include "image/Pe.h"

namespace fwpack {

namespace {

struct CoresOptions {
  std::string image;
};

// One line per core found: "PEI core: IA-32 (machine 0x14C) in WHERE".
int RunCores(const CoresOptions& options) {
  const std::vector<image::FoundCore> cores =
      image::FindCores(image::ReadNonEmptyFile(options.image));
  if (cores.empty()) {
    throw image::FormatError(options.image +
                             ": no volume in it, nor one nested in its volume-image, LZMA, CRC32 "
                             "or uncompressed sections, holds a PEI or DXE core file");
  }
  for (const image::FoundCore& core : cores) {
    std::printf("%s core: %s (machine %s) in %s\n", core.phase,
                image::MachineName(core.machine).c_str(), image::Hex(core.machine).c_str(),
                core.where.c_str());
  }
  return cli::kExitOk;
}

}  // namespace

void AddCoresCommand(CLI::App& app, Run& run) {
  auto options = std::make_shared<CoresOptions>();
  CLI::App* cores = app.add_subcommand(
      "cores", "Print the PEI and DXE cores of a firmware image and the processor each is built for");
  cores->add_option("image", options->image, "Firmware image")->required();
  RunOnParse(*cores, run, options, RunCores);
}

}  // namespace fwpack
