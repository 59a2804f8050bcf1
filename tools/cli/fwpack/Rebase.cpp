// fwpack rebase: a TE image rebased to run unrelocated with its TE header at an address, and
// where it now runs.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Options.h"
#include "image/Hex.h"
#include "image/Package.h"

namespace fwpack {

namespace {

using image::Hex;

// The command line parser fills these fields through references, and RunRebase reads them once
// parsing is done. RebaseTeFile then takes both paths and the address, and hands back the image
// before and after rebasing, from which the printed lines are drawn.
struct RebaseOptions {
  std::string input;
  std::string output;
  uint32_t address = 0;
};

int RunRebase(const RebaseOptions& options) {
  const image::RebasedFile file =
      image::RebaseTeFile(options.input, options.address, options.output);
  std::printf("te header %s (was linked for %s)\n", Hex(options.address, 8).c_str(),
              Hex(file.linked.LinkedAddress(), 8).c_str());
  // ImageBase is a 64-bit field in a TE header, so it is narrowed to print as eight digits like
  // the other addresses; the whole image has to lie below 4 GiB.
  std::printf("image base %s\n",
              Hex(static_cast<uint32_t>(file.rebased.Header().ImageBase), 8).c_str());
  std::printf("entry %s\n", Hex(file.rebased.EntryAddress(options.address), 8).c_str());
  // Reading the 32-bit delta as signed shows a downward move as one: 0xFFFFF000 becomes -0x1000
  // instead of almost 4 GiB. The plus sign is added for zero too.
  const int64_t delta = static_cast<int32_t>(file.linked.RelocationDelta(options.address));
  std::printf("relocations %zu adjusted by %s%s\n", file.linked.HighLowSites().size(),
              delta < 0 ? "" : "+", image::SignedHex(delta).c_str());
  return 0;
}

}  // namespace

void AddRebaseCommand(CLI::App& app, Run& run) {
  // The options below keep references into this struct, so it has to outlive this function; the
  // shared pointer handed to RunOnParse carries it to the run.
  auto options = std::make_shared<RebaseOptions>();
  CLI::App* rebase = app.add_subcommand(
      "rebase", "Rebase a TE image to run unrelocated with its TE header at an address");
  rebase->add_option("input", options->input, "TE image")->required();
  cli::AddNumberOption(*rebase, "--address", options->address,
                       "Address of the TE header: not 0, on the alignment the image's sections "
                       "need, the whole image below 4 GiB")
      ->required();
  rebase->add_option("-o,--output", options->output, "Rebased TE image to write")->required();
  RunOnParse(*rebase, run, options, RunRebase);
}

}  // namespace fwpack
