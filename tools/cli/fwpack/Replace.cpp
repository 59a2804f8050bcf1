// fwpack replace: a PEIM file of a firmware image replaced by a new build of it.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Print.h"
#include "image/Hex.h"
#include "image/Package.h"

namespace fwpack {

namespace {

using image::Hex;

struct ReplaceOptions {
  std::string input;
  std::string output;
  std::string peim;
  image::InsertOptions edit;
};

// The old file, the new one where it runs, each compressed section written anew.
int RunReplace(const ReplaceOptions& options) {
  const image::ReplaceResult r =
      image::ReplaceInFile(options.input, options.peim, options.edit, options.output,
                           WarnAccepted("replace", options.input));
  PrintNotes("replace", options.input, r.unchecked);
  std::printf("in %s, which runs at %s\n", r.where.c_str(), Hex(r.runAddress, 8).c_str());
  std::printf("replaced file %s size %s at volume offset %s%s\n",
              image::GuidText(r.old.Header.Name).c_str(), Hex(r.old.Size).c_str(),
              Hex(r.old.Offset).c_str(),
              r.fileOffset == r.old.Offset ? ", in its place" : ", by one placed elsewhere");
  PrintFileInVolume(r.volume, image::ParseFfsFile(r.volume, r.fileOffset, r.volume.size()),
                    r.runAddress);
  PrintRecompressed(r.recompressed);
  std::printf("wrote %s (%s bytes)\n", options.output.c_str(), Hex(r.image.size()).c_str());
  return 0;
}

}  // namespace

void AddReplaceCommand(CLI::App& app, Run& run) {
  auto options = std::make_shared<ReplaceOptions>();
  CLI::App* replace = app.add_subcommand(
      "replace",
      "Replace the PEIM file of a firmware image that has the name of the given one (also inside "
      "its compressed sections) by it, its TE image rebased to run where it lands");
  replace->add_option("input", options->input, "Firmware image")->required();
  replace->add_option("-o,--output", options->output, "New firmware image to write")->required();
  replace
      ->add_option("--peim", options->peim,
                   "FILE[,guid=GUID][,name=NAME][,depex=variable-ppi|true|ppi:GUID]: the new "
                   "build, a TE image or a PEIM file, read as insert reads it; the file of its "
                   "GUID is replaced")
      ->required();
  replace->add_flag("--accept-damage", options->edit.acceptDamage,
                    "Replace even when a container the replacement leaves as it is is damaged, "
                    "with a warning naming each");
  RunOnParse(*replace, run, options, RunReplace);
}

}  // namespace fwpack
