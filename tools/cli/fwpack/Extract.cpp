// fwpack extract: one file of a firmware image, or one section's body, written out.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "image/Hex.h"
#include "image/Package.h"
#include "image/Tree.h"

namespace fwpack {

namespace {

using image::Hex;

struct ExtractOptions {
  std::string input;
  std::string guid;
  std::string output;
  std::string section;
};

// The file and where it was, what was written.
int RunExtract(const ExtractOptions& options) {
  const image::Extracted e =
      image::ExtractFromFile(options.input, options.guid, options.section, options.output);
  const image::FfsFile& file = e.found.file;
  std::printf("file %s %s size %s in %s at volume offset %s\n",
              image::GuidText(file.Header.Name).c_str(),
              image::FileTypeName(file.Header.Type).c_str(), Hex(file.Size).c_str(),
              e.found.where.c_str(), Hex(file.Offset).c_str());
  if (e.section) {
    std::printf("section %s (%s): body of %s bytes\n", image::SectionTypeName(*e.section).c_str(),
                Hex(*e.section, 2).c_str(), Hex(e.bytes.size()).c_str());
  }
  std::printf("wrote %s (%s bytes)\n", options.output.c_str(), Hex(e.bytes.size()).c_str());
  return 0;
}

}  // namespace

void AddExtractCommand(CLI::App& app, Run& run) {
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* extract = app.add_subcommand(
      "extract",
      "Write out the file of a firmware image named GUID (also inside its compressed sections), "
      "or with --section the body of one of its sections");
  extract->add_option("input", options->input, "Firmware image or volume")->required();
  extract->add_option("guid", options->guid, "Name GUID of the file")->required();
  extract->add_option("-o,--output", options->output, "File to write")->required();
  extract->add_option("--section", options->section,
                      "Section type whose body to write, the first found in the file (inside its "
                      "compressed sections too): a number (0x12) or a name (TE, PE32, raw, "
                      "user-interface, version, PEI-dependency, ...)");
  RunOnParse(*extract, run, options, RunExtract);
}

}  // namespace fwpack
