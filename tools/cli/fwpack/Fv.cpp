// fwpack fv: FFS files laid out in a firmware volume for a flash address, and where each file
// and each TE header lies in flash.
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "Print.h"
#include "image/Hex.h"
#include "image/Package.h"

namespace fwpack {

namespace {

using image::Hex;

// Packs FFS files into a volume for a fixed flash address and prints where each one lies. RunFv
// passes the parsed options to image::PackVolumeFiles, and the bytes and file list it returns
// drive the printing. File offsets count from the volume's start; adding base turns them into
// flash addresses.
struct FvOptions {
  std::vector<std::string> inputs;
  std::string output;
  image::VolumeOptions volume;
};

int RunFv(const FvOptions& options) {
  const image::BuiltVolume built =
      image::PackVolumeFiles(options.inputs, options.volume, options.output);
  const uint32_t base = options.volume.base;
  // The printed range is inclusive, hence the minus one: base 0xFFF00000 with size 0x100000 ends
  // at 0xFFFFFFFF, which fits eight digits where the exclusive end would need nine.
  std::printf("volume %s-%s size %s block size %s\n", Hex(base, 8).c_str(),
              Hex(static_cast<uint32_t>(base + options.volume.size - 1), 8).c_str(),
              Hex(options.volume.size).c_str(), Hex(options.volume.blockSize).c_str());
  for (const image::FfsFile& file : built.volume.Files) PrintFileInVolume(built.bytes, file, base);
  // FreeOffset also counts from the volume's start: size 0x10000 with FreeOffset 0x4000 leaves
  // 0xC000.
  std::printf("free %s bytes\n", Hex(options.volume.size - built.volume.FreeOffset).c_str());
  return 0;
}

}  // namespace

void AddFvCommand(CLI::App& app, Run& run) {
  // Shared, because the parser fills the fields and RunFv reads them after this function has
  // returned.
  auto options = std::make_shared<FvOptions>();
  CLI::App* fv = app.add_subcommand(
      "fv",
      "Lay FFS files out in a firmware volume for a flash address, rebasing each TE image inside "
      "to run in place there");
  fv->add_option("inputs", options->inputs, "FFS files, in volume order")->required();
  cli::AddNumberOption(*fv, "--base", options->volume.base,
                       "Flash address of the volume's first byte")
      ->required();
  cli::AddNumberOption(*fv, "--size", options->volume.size,
                       "Volume size in bytes, a multiple of the block size", 1)
      ->required();
  cli::AddNumberOption(
      *fv, "--block-size", options->volume.blockSize,
      "Flash block size (default " + std::to_string(image::kDefaultBlockSize) + ")", 1);
  fv->add_option("-o,--output", options->output, "Volume to write")->required();
  RunOnParse(*fv, run, options, RunFv);
}

}  // namespace fwpack
