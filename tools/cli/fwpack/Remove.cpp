// fwpack remove: one file taken out of a firmware image, its place free space or a pad file.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Print.h"
#include "image/Hex.h"
#include "image/Package.h"
#include "image/Tree.h"

namespace fwpack {

namespace {

using image::Hex;

struct RemoveOptions {
  std::string input;
  std::string guid;
  std::string output;
  image::InsertOptions edit;
};

// The file removed and what its place became, each compressed section written anew.
int RunRemove(const RemoveOptions& options) {
  const image::RemoveResult r =
      image::RemoveFromFile(options.input, options.guid, options.edit, options.output,
                            WarnAccepted("remove", options.input));
  PrintNotes("remove", options.input, r.unchecked);
  std::printf("removed file %s %s size %s from %s at volume offset %s: now %s; %s bytes free\n",
              image::GuidText(r.removed.Header.Name).c_str(),
              image::FileTypeName(r.removed.Header.Type).c_str(), Hex(r.removed.Size).c_str(),
              r.where.c_str(), Hex(r.removed.Offset).c_str(),
              r.padded ? "a pad file" : "free space", Hex(r.freeAfter).c_str());
  PrintRecompressed(r.recompressed);
  std::printf("wrote %s (%s bytes)\n", options.output.c_str(), Hex(r.image.size()).c_str());
  return 0;
}

}  // namespace

void AddRemoveCommand(CLI::App& app, Run& run) {
  auto options = std::make_shared<RemoveOptions>();
  CLI::App* remove = app.add_subcommand(
      "remove",
      "Take the file named GUID out of a firmware image (also inside its compressed sections): "
      "the last file of its volume becomes free space, any other a pad file");
  remove->add_option("input", options->input, "Firmware image or volume")->required();
  remove->add_option("guid", options->guid, "Name GUID of the file")->required();
  remove->add_option("-o,--output", options->output, "New firmware image to write")->required();
  remove->add_flag("--accept-damage", options->edit.acceptDamage,
                   "Remove even when a container the removal leaves as it is is damaged, with a "
                   "warning naming each");
  RunOnParse(*remove, run, options, RunRemove);
}

}  // namespace fwpack
