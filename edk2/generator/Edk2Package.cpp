// edk2-package: lays out the EDK2 package of the module and the bridge (see edk2/): the .dec
// and the package's DSC, the consumer's header and the Setup-layout header, a binary INF,
// PE32 image and .depex file for each PEIM, a source INF for each with its sources copied
// under Source/, and the library class.
//
//   edk2-package --templates edk2/ --output DIR --version X.Y
//                --module-efi X.efi --module-depex X.depex
//                --bridge-efi Y.efi --bridge-depex Y.depex --bridge-name NAME
//                --bridge-file-guid GUID
//                --module-dir module/ --module-sources FILE... --bridge-dir bridge/
//                --bridge-sources FILE... --gcc-cc-flags ... --gcc-link-flags ...
//                --clang-cc-flags ... --clang-link-flags ...
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

struct Options {
  std::string templates, output, version, moduleEfi, moduleDepex, bridgeEfi, bridgeDepex,
      bridgeName, bridgeFileGuid, moduleDir, bridgeDir, gccCcFlags, gccLinkFlags, clangCcFlags,
      clangLinkFlags;
  std::vector<std::string> moduleSources, bridgeSources;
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

// Copies each of sources (paths relative to dir) to Source/FOLDER/ with the same relative path,
// and returns the INF's [Sources] lines naming them.
std::string CopySources(const Options& o, const std::string& dir,
                        const std::vector<std::string>& sources, const std::string& folder) {
  std::string lines;
  for (const std::string& source : sources) {
    const fs::path relative = edk2package::PackagedSourcePath(source);
    const fs::path target = fs::path(o.output) / "Source" / folder / relative;
    fs::create_directories(target.parent_path());
    image::WriteFile(target.string(), image::ReadFile((fs::path(dir) / relative).string()));
    lines += "  " + (fs::path(folder) / relative).generic_string() + "\n";
  }
  return lines;
}

// The [BuildOptions] lines of a source INF: the project's flags in place of EDK2's for each
// toolchain it was tested with, and its entry point.
std::string BuildOptions(const Options& o) {
  return "  GCC:*_GCC5_IA32_CC_FLAGS          == " + o.gccCcFlags +
         "\n"
         "  GCC:*_GCC5_IA32_DLINK_FLAGS        = " + o.gccLinkFlags +
         "\n"
         "  GCC:*_CLANGDWARF_IA32_CC_FLAGS    == " + o.clangCcFlags +
         "\n"
         "  GCC:*_CLANGDWARF_IA32_DLINK_FLAGS  = " + o.clangLinkFlags + "\n";
}

// The version's major and minor numbers: "1.0" -> {"1", "0"}.
std::pair<std::string, std::string> VersionParts(const std::string& version) {
  const size_t dot = version.find('.');
  const auto digits = [](const std::string& text) {
    return !text.empty() && text.size() <= 4 &&
           text.find_first_not_of("0123456789") == std::string::npos;
  };
  if (dot == std::string::npos || !digits(version.substr(0, dot)) ||
      !digits(version.substr(dot + 1))) {
    throw image::FormatError("--version " + version + " is not MAJOR.MINOR");
  }
  return {version.substr(0, dot), version.substr(dot + 1)};
}

void WritePackage(const Options& o) {
  const fs::path in(o.templates), out(o.output);
  const std::string policyGuid = GuidInitializer(MEMORY_INIT_POLICY_PPI_GUID);
  const auto [major, minor] = VersionParts(o.version);
  const std::map<std::string, std::string> version = {{"PACKAGE_VERSION", o.version}};
  WriteText(out / "MemoryInitPolicyPkg.dec",
            FillTemplate(
                ReadText(in / "MemoryInitPolicyPkg.dec.in"),
                {{"PACKAGE_VERSION", o.version},
                 {"POLICY_PPI_GUID", policyGuid},
                 {"READ_ONLY_VARIABLE_PPI_GUID", GuidInitializer(image::kReadOnlyVariablePpiGuid)},
                 {"SETUP_VARIABLE_GUID", GuidInitializer(image::kSetupVariableGuid)},
                 {"S3_VARIABLE_GUID", GuidInitializer(image::kS3VariableGuid)},
                 {"BOARD_TABLE_HOB_GUID", GuidInitializer(image::kBoardTableHobGuid)}}));
  WriteText(out / "Include/Ppi/MemoryInitPolicy.h",
            FillTemplate(ReadText(in / "Include/Ppi/MemoryInitPolicy.h.in"),
                         {{"PACKAGE_VERSION", o.version},
                          {"PACKAGE_VERSION_MAJOR", major},
                          {"PACKAGE_VERSION_MINOR", minor},
                          {"POLICY_PPI_GUID", policyGuid},
                          {"RECORDS", edk2package::RecordsText(edk2package::PolicyRecords())}}));
  WriteText(out / "Include/Guid/MemoryInitSetupVariable.h",
            FillTemplate(ReadText(in / "Include/Guid/MemoryInitSetupVariable.h.in"),
                         {{"SETUP_VARIABLE_GUID", GuidInitializer(image::kSetupVariableGuid)},
                          {"LAYOUT", edk2package::VariableLayoutText(edk2package::SetupLayout())}}));
  WriteText(out / "Include/Library/MemoryInitPolicyLib.h",
            ReadText(in / "Include/Library/MemoryInitPolicyLib.h"));
  const fs::path library = "Library/PeiMemoryInitPolicyLib";
  WriteText(out / library / "PeiMemoryInitPolicyLib.c",
            ReadText(in / library / "PeiMemoryInitPolicyLib.c"));
  WriteText(out / library / "PeiMemoryInitPolicyLib.inf",
            FillTemplate(ReadText(in / library / "PeiMemoryInitPolicyLib.inf.in"), version));
  WriteText(out / "MemoryInitPolicyPkg.dsc",
            FillTemplate(ReadText(in / "MemoryInitPolicyPkg.dsc.in"), version));

  const image::PeimFileOptions module;  // the module's name and dependency
  WriteText(out / (module.name + ".inf"),
            FillTemplate(ReadText(in / "MemoryInitPolicyPei.inf.in"),
                         {{"PACKAGE_VERSION", o.version},
                          {"MODULE_FILE_GUID", image::GuidText(module.fileName)}}));
  CopyBinaryPeim(o, o.moduleEfi, o.moduleDepex, module.name);
  WriteText(out / "Source" / (module.name + ".inf"),
            FillTemplate(ReadText(in / "Source/MemoryInitPolicyPei.inf.in"),
                         {{"PACKAGE_VERSION", o.version},
                          {"MODULE_FILE_GUID", image::GuidText(module.fileName)},
                          {"SOURCES", CopySources(o, o.moduleDir, o.moduleSources, "module")},
                          {"BUILD_OPTIONS", BuildOptions(o)}}));

  const std::string bridgeGuid =
      image::GuidText(GuidOption("--bridge-file-guid", o.bridgeFileGuid));
  WriteText(out / (o.bridgeName + ".inf"),
            FillTemplate(ReadText(in / "VariablePpiBridge.inf.in"),
                         {{"PACKAGE_VERSION", o.version},
                          {"BRIDGE_NAME", o.bridgeName},
                          {"BRIDGE_FILE_GUID", bridgeGuid}}));
  CopyBinaryPeim(o, o.bridgeEfi, o.bridgeDepex, o.bridgeName);
  WriteText(out / "Source" / (o.bridgeName + ".inf"),
            FillTemplate(ReadText(in / "Source/VariablePpiBridge.inf.in"),
                         {{"PACKAGE_VERSION", o.version},
                          {"BRIDGE_NAME", o.bridgeName},
                          {"BRIDGE_FILE_GUID", bridgeGuid},
                          {"SOURCES", CopySources(o, o.bridgeDir, o.bridgeSources, "bridge")},
                          {"BUILD_OPTIONS", BuildOptions(o)}}));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"edk2-package: lay out the EDK2 package of the module and the bridge"};
  Options o;
  app.add_option("--templates", o.templates, "the edk2/ folder of the sources")->required();
  app.add_option("--output", o.output, "the package folder to write")->required();
  app.add_option("--version", o.version, "the package's version, MAJOR.MINOR")->required();
  app.add_option("--module-efi", o.moduleEfi, "the module's PE32 image")->required();
  app.add_option("--module-depex", o.moduleDepex, "the module's .depex file")->required();
  app.add_option("--bridge-efi", o.bridgeEfi, "the bridge's PE32 image")->required();
  app.add_option("--bridge-depex", o.bridgeDepex, "the bridge's .depex file")->required();
  app.add_option("--bridge-name", o.bridgeName, "the bridge's module name")->required();
  app.add_option("--bridge-file-guid", o.bridgeFileGuid, "the bridge's file GUID")->required();
  app.add_option("--module-dir", o.moduleDir, "the module's source folder")->required();
  app.add_option("--module-sources", o.moduleSources, "the module's sources, relative to it")
      ->required();
  app.add_option("--bridge-dir", o.bridgeDir, "the bridge's source folder")->required();
  app.add_option("--bridge-sources", o.bridgeSources, "the bridge's sources, relative to it")
      ->required();
  app.add_option("--gcc-cc-flags", o.gccCcFlags, "GCC5's compiler flags")->required();
  app.add_option("--gcc-link-flags", o.gccLinkFlags, "flags added to GCC5's link")->required();
  app.add_option("--clang-cc-flags", o.clangCcFlags, "CLANGDWARF's compiler flags")->required();
  app.add_option("--clang-link-flags", o.clangLinkFlags, "flags added to CLANGDWARF's link")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? cli::kExitOk : cli::kExitBadInput;
  }
  try {
    WritePackage(o);
    return cli::kExitOk;
  } catch (const image::FormatError& e) {
    std::fprintf(stderr, "edk2-package: %s\n", e.what());
    return cli::kExitBadInput;
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "edk2-package: %s\n", e.what());
    return cli::kExitBadInput;
  }
}
