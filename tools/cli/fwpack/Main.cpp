// fwpack: packages the module. Commands:
//   te INPUT.elf -o OUTPUT.te                 convert the linked ELF32 module to a TE image
//   pe32 INPUT.elf -o OUTPUT.efi [--depex D --depex-output OUTPUT.depex]
//                                             convert it to a PE32 image for a firmware build,
//                                             and write its dependency as a .depex file
//   rebase INPUT.te --address A -o OUTPUT.te  rebase to run unrelocated with the TE header at A
//   ffs INPUT.te -o OUTPUT.ffs [--guid --name --version --build --depex]
//                                             wrap the TE image as the module's PEIM file
//   fv INPUT.ffs... --base B --size S -o OUTPUT.fv [--block-size N]
//                                             lay files out in a volume for flash address B,
//                                             each TE inside rebased to run in place there
//   insert IMAGE -o OUTPUT --peim TE|FFS[,guid=G][,name=N][,depex=D]...
//                                             put PEIM files into the PEI volume of a firmware
//                                             image, each TE rebased to run where it lands
//   cores IMAGE                               the PEI and DXE cores of a firmware image and the
//                                             processor each is built for
//   list IMAGE [--json]                       the tree of volumes, files, sections and store
//   extract IMAGE GUID -o OUTPUT [--section TYPE]
//                                             write out a file, or one section's body
//   remove IMAGE GUID -o OUTPUT               take a file out: free space or a pad file
//   replace IMAGE -o OUTPUT --peim TE|FFS[,guid=G][,name=N][,depex=D]
//                                             put a new build of a PEIM in its file's place
//   vars list STORE                           the variables a variable store holds
//   vars set STORE -o OUTPUT (--name N --guid G [--attributes A] [--data-file F | --hex H]
//            [--at OFFSET (--data-file F | --hex H)]...)... [--force]
//                                             a copy of the store with the variables set
// Numbers are decimal or 0x hex. Exit status: 0 success, 2 bad input or usage, 3 an internal
// error; a failure is one line on stderr, "fwpack COMMAND: FAULT", naming the file at fault.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "Commands.h"
#include "ExitStatus.h"
#include "Options.h"
#include "image/Error.h"

namespace {

// "fwpack rebase" or "fwpack vars set", say: every message names the command it is about.
std::string CommandName(const CLI::App& app) {
  std::string name = "fwpack";
  for (const CLI::App* at = &app; !at->get_subcommands().empty();) {
    at = at->get_subcommands()[0];
    name += " " + at->get_name();
  }
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "fwpack: build TE images, firmware files and volumes; read and edit firmware images"};
  app.require_subcommand(1);
  fwpack::Run run;
  fwpack::AddTeCommand(app, run);
  fwpack::AddPe32Command(app, run);
  fwpack::AddRebaseCommand(app, run);
  fwpack::AddFfsCommand(app, run);
  fwpack::AddFvCommand(app, run);
  fwpack::AddInsertCommand(app, run);
  fwpack::AddCoresCommand(app, run);
  fwpack::AddListCommand(app, run);
  fwpack::AddExtractCommand(app, run);
  fwpack::AddRemoveCommand(app, run);
  fwpack::AddReplaceCommand(app, run);
  fwpack::AddVarsCommand(app, run);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli::ReportParseError(app, e, CommandName(app));
  }
  try {
    if (!run) throw image::InternalError("no subcommand ran");
    return run();
  } catch (const image::FormatError& e) {
    std::fprintf(stderr, "%s: %s\n", CommandName(app).c_str(), e.what());
    return cli::kExitBadInput;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: internal error: %s\n", CommandName(app).c_str(), e.what());
  }
  return cli::kExitInternal;
}
