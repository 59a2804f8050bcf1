// edk2-package: lays out the EDK2 package of the module and the bridge (see edk2/): the .dec,
// the consumer's header, and a binary INF, PE32 image and .depex file for each PEIM.
//
//   edk2-package --templates edk2/ --output DIR --module-efi X.efi --module-depex X.depex
//                --bridge-efi Y.efi --bridge-depex Y.depex --bridge-name NAME
//                --bridge-file-guid GUID
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "ExitStatus.h"
#include "PackageText.h"
#include "PolicyRecordList.h"
#include "image/Error.h"
#include "image/Ffs.h"
#include "image/Guids.h"

namespace {

namespace fs = std::filesystem;
using edk2package::FillTemplate;
using edk2package::GuidInitializer;

// Each member is filled by a required option, so WritePackage finds all of them set. The
// templates, output, efi and depex members are paths; bridgeName and bridgeFileGuid go into the
// package as text, the name also as a file name.
struct Options {
  std::string templates, output, moduleEfi, moduleDepex, bridgeEfi, bridgeDepex, bridgeName,
      bridgeFileGuid;
};

// Takes the bytes as they are, so the line endings of a template reach the generated file
// unchanged.
std::string ReadText(const fs::path& path) {
  const std::vector<uint8_t> bytes = image::ReadFile(path.string());
  return std::string(bytes.begin(), bytes.end());
}

// Creating the parent first makes both the output folder and the nested Include/Ppi; a folder that
// already exists is no error.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  image::WriteFile(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

// The option's name serves only the message, so that the user sees which argument was refused.
image::Guid GuidOption(const std::string& option, const std::string& text) {
  const std::optional<image::Guid> guid = image::ParseGuid(text);
  if (!guid) throw image::FormatError(option + " " + text + " is not a GUID");
  return *guid;
}

// Copies the PEIM's PE32 image and .depex file, as the build made them, to NAME.efi and
// NAME.depex.
void CopyBinaryPeim(const Options& o, const std::string& efi, const std::string& depex,
                    const std::string& name) {
  // Neither copy creates a folder: the output folder must already be there, which WritePackage
  // ensures by writing the PEIM's .inf with WriteText first.
  image::WriteFile((fs::path(o.output) / (name + ".efi")).string(), image::ReadFile(efi));
  image::WriteFile((fs::path(o.output) / (name + ".depex")).string(), image::ReadFile(depex));
}

// Each file is written as soon as its text is ready, so an error leaves the earlier ones in the
// output folder. A bad bridge GUID, for instance, is only noticed once the .dec, the header and
// the module's three files are written.
void WritePackage(const Options& o) {
  const fs::path in(o.templates), out(o.output);
  // One string serves both the .dec and the header, so the two cannot disagree about the policy
  // PPI's GUID.
  const std::string policyGuid = GuidInitializer(MEMORY_INIT_POLICY_PPI_GUID);
  WriteText(out / "MemoryInitPolicyPkg.dec",
            FillTemplate(
                ReadText(in / "MemoryInitPolicyPkg.dec.in"),
                {{"POLICY_PPI_GUID", policyGuid},
                 {"READ_ONLY_VARIABLE_PPI_GUID", GuidInitializer(image::kReadOnlyVariablePpiGuid)},
                 {"SETUP_VARIABLE_GUID", GuidInitializer(image::kSetupVariableGuid)},
                 {"S3_VARIABLE_GUID", GuidInitializer(image::kS3VariableGuid)},
                 {"BOARD_TABLE_HOB_GUID", GuidInitializer(image::kBoardTableHobGuid)}}));
  // The template supplies the frame of the header; the structs, field lists and checks all arrive
  // as the single value RECORDS.
  WriteText(out / "Include/Ppi/MemoryInitPolicy.h",
            FillTemplate(ReadText(in / "Include/Ppi/MemoryInitPolicy.h.in"),
                         {{"POLICY_PPI_GUID", policyGuid},
                          {"RECORDS", edk2package::RecordsText(edk2package::PolicyRecords())}}));

  // A default-constructed PeimFileOptions already carries the module's own name and file GUID,
  // which is why the module needs no name or GUID option while the bridge does.
  const image::PeimFileOptions module;  // the module's name and dependency
  WriteText(out / (module.name + ".inf"),
            FillTemplate(ReadText(in / "MemoryInitPolicyPei.inf.in"),
                         {{"MODULE_FILE_GUID", image::GuidText(module.fileName)}}));
  CopyBinaryPeim(o, o.moduleEfi, o.moduleDepex, module.name);

  // The bridge's name is used three times: for the .inf file, for BRIDGE_NAME inside it, and for
  // the .efi and .depex beside it. They must stay the same for the INF to match its binaries.
  WriteText(out / (o.bridgeName + ".inf"),
            FillTemplate(ReadText(in / "VariablePpiBridge.inf.in"),
                         {{"BRIDGE_NAME", o.bridgeName},
                          {"BRIDGE_FILE_GUID",
                           image::GuidText(GuidOption("--bridge-file-guid", o.bridgeFileGuid))}}));
  CopyBinaryPeim(o, o.bridgeEfi, o.bridgeDepex, o.bridgeName);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"edk2-package: lay out the EDK2 package of the module and the bridge"};
  Options o;
  app.add_option("--templates", o.templates, "the edk2/ folder of the sources")->required();
  app.add_option("--output", o.output, "the package folder to write")->required();
  app.add_option("--module-efi", o.moduleEfi, "the module's PE32 image")->required();
  app.add_option("--module-depex", o.moduleDepex, "the module's .depex file")->required();
  app.add_option("--bridge-efi", o.bridgeEfi, "the bridge's PE32 image")->required();
  app.add_option("--bridge-depex", o.bridgeDepex, "the bridge's .depex file")->required();
  app.add_option("--bridge-name", o.bridgeName, "the bridge's module name")->required();
  app.add_option("--bridge-file-guid", o.bridgeFileGuid, "the bridge's file GUID")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help by throwing a ParseError. app.exit prints the text and returns 0
    // for help, which becomes success; its various nonzero codes for real errors all become
    // kExitBadInput.
    return app.exit(e) == 0 ? cli::kExitOk : cli::kExitBadInput;
  }
  try {
    WritePackage(o);
    return cli::kExitOk;
  } catch (const image::FormatError& e) {
    // Covers the faults found in the input, such as a bad GUID, or a template with an unknown,
    // unused or unclosed placeholder.
    std::fprintf(stderr, "edk2-package: %s\n", e.what());
    return cli::kExitBadInput;
  } catch (const fs::filesystem_error& e) {
    // WriteText's create_directories throws this when a folder cannot be made. Exceptions of other
    // types are not caught here.
    std::fprintf(stderr, "edk2-package: %s\n", e.what());
    return cli::kExitBadInput;
  }
}
