// fwpack ffs: a TE image wrapped as the module's PEIM file, and the file's layout.
#include <optional>
#include <string>

#include "Commands.h"
#include "Options.h"
#include "Print.h"
#include "image/Package.h"

namespace fwpack {

namespace {

// Wraps a TE image in a PEIM file and prints the layout of the result. Parsing fills the options
// through references bound in AddFfsCommand; RunFfs, called later through run, hands them to
// image::WrapTeFile and prints from what it returns. An exception skips the printing and leaves
// the exit status to main.
struct FfsOptions {
  std::string input;
  std::string output;
  image::PeimFileSettings settings;
};

int RunFfs(const FfsOptions& options) {
  const image::BuiltFile file = image::WrapTeFile(options.input, options.settings, options.output);
  // The sections are parsed out of file.bytes by what file.file says, so both must come from the
  // same result. With no base, PrintFile leaves out the flash address of the TE header.
  PrintFile(file.bytes, file.file, std::nullopt);
  return 0;
}

}  // namespace

void AddFfsCommand(CLI::App& app, Run& run) {
  // CLI11 writes into these fields during parsing, after this function has returned, so they live
  // on the heap, kept alive by the pointer RunOnParse copies.
  auto options = std::make_shared<FfsOptions>();
  image::PeimFileSettings& settings = options->settings;
  CLI::App* ffs =
      app.add_subcommand("ffs", "Wrap a TE image as the module's PEIM file (type 0x06, name " +
                                    image::GuidText(image::kModuleFileGuid) +
                                    ") with dependency, TE, user-interface and version sections");
  ffs->add_option("input", options->input, "TE image")->required();
  ffs->add_option("-o,--output", options->output, "FFS file to write")->required();
  // capture_default_str reads the field now, so help shows the value PeimFileSettings starts with.
  ffs->add_option("--name", settings.file.name, "Name in the user-interface section")
      ->capture_default_str();
  ffs->add_option("--version", settings.file.version, "String in the version section")
      ->capture_default_str();
  cli::AddNumberOption(*ffs, "--build", settings.file.build,
                       "Build number in the version section (default 0)");
  ffs->add_option(
      "--guid", settings.guid,
      "Name GUID of the file (default " + image::GuidText(image::kModuleFileGuid) + ")");
  ffs->add_option("--depex", settings.depex,
                  "variable-ppi: dispatch once the read-only variable PPI " +
                      image::GuidText(image::kReadOnlyVariablePpiGuid) +
                      " is installed (default); true: dispatch at once; ppi:GUID: once that PPI "
                      "is installed");
  RunOnParse(*ffs, run, options, RunFfs);
}

}  // namespace fwpack
