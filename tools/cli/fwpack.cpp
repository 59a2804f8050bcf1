// fwpack: packages the module. Subcommands:
//   te INPUT.elf -o OUTPUT.te                 convert the linked ELF32 module to a TE image
//   rebase INPUT.te --address A -o OUTPUT.te  rebase to run unrelocated with the TE header at A
//   ffs INPUT.te -o OUTPUT.ffs [--name --version --build --depex]
//                                             wrap the TE image as the module's PEIM file
//   fv INPUT.ffs... --base B --size S -o OUTPUT.fv [--block-size N]
//                                             lay files out in a volume for flash address B,
//                                             each TE inside rebased to run in place there
// Exit status: 0 success, 2 bad input or usage (message on stderr naming the fault).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "image/Ffs.h"
#include "image/Te.h"
#include "image/Volume.h"

namespace {

constexpr int kExitBadInput = 2;

// Throws when output names the same file as input, so the input is never overwritten.
void RefuseSameFile(const std::string& input, const std::string& output) {
  std::error_code ec;
  if (std::filesystem::equivalent(input, output, ec) && !ec) {
    throw image::FormatError("output " + output + " is the input file");
  }
}

// Prints one line per section, the relocation count, the entry RVA and the TE size.
void PrintTeSummary(const image::TeImage& te) {
  for (const image::SectionHeader& s : te.Sections()) {
    std::printf("%-8s rva 0x%08X size 0x%08X\n", image::SectionName(s).c_str(), s.VirtualAddress,
                s.VirtualSize);
  }
  std::printf("relocations %zu\n", te.HighLowSites().size());
  std::printf("entry rva 0x%08X\n", te.Header().AddressOfEntryPoint);
  std::printf("te size 0x%X (%u bytes)\n", te.Size(), te.Size());
}

struct TeOptions {
  std::string input;
  std::string output;
};

// fwpack te: converts, writes atomically, prints the summary.
int RunTe(const TeOptions& options) {
  RefuseSameFile(options.input, options.output);
  std::vector<uint8_t> te = image::ElfToTe(image::ReadFile(options.input));
  const image::TeImage parsed = image::TeImage::Parse(te);
  image::WriteFile(options.output, te);
  PrintTeSummary(parsed);
  return 0;
}

void AddTeCommand(CLI::App& app, std::function<int()>& run) {
  auto options = std::make_shared<TeOptions>();
  CLI::App* te = app.add_subcommand("te", "Convert the linked ELF32 module to a TE image");
  te->add_option("input", options->input, "Linked ELF32 module")->required();
  te->add_option("-o,--output", options->output, "TE image to write")->required();
  te->callback([&run, options] { run = [options] { return RunTe(*options); }; });
}

struct RebaseOptions {
  std::string input;
  std::string output;
  uint32_t address = 0;
};

// fwpack rebase: rebases for the TE header at the given address, writes, prints the result.
int RunRebase(const RebaseOptions& options) {
  RefuseSameFile(options.input, options.output);
  const image::TeImage te = image::TeImage::Parse(image::ReadFile(options.input));
  const image::TeImage rebased = te.Rebased(options.address);
  image::WriteFile(options.output, rebased.Bytes());
  std::printf("te header 0x%08X (was linked for 0x%08X)\n", options.address, te.LinkedAddress());
  std::printf("image base 0x%08X\n", static_cast<uint32_t>(rebased.Header().ImageBase));
  std::printf("entry 0x%08X\n", rebased.EntryAddress(options.address));
  std::printf("relocations %zu adjusted by 0x%08X\n", te.HighLowSites().size(),
              te.RelocationDelta(options.address));
  return 0;
}

void AddRebaseCommand(CLI::App& app, std::function<int()>& run) {
  auto options = std::make_shared<RebaseOptions>();
  CLI::App* rebase = app.add_subcommand(
      "rebase", "Rebase a TE image to run unrelocated with its TE header at an address");
  rebase->add_option("input", options->input, "TE image")->required();
  rebase->add_option("--address", options->address, "Address of the TE header (0x... for hex)")
      ->required();
  rebase->add_option("-o,--output", options->output, "Rebased TE image to write")->required();
  rebase->callback([&run, options] { run = [options] { return RunRebase(*options); }; });
}

const char* SectionTypeName(uint8_t type) {
  switch (type) {
    case image::kSectionTe:
      return "TE";
    case image::kSectionVersion:
      return "version";
    case image::kSectionUserInterface:
      return "user interface";
    case image::kSectionRaw:
      return "raw";
    case image::kSectionPeiDepex:
      return "PEI dependency";
    default:
      return "other";
  }
}

// Prints the file's name, type, size and alignment, then one line per section; with the flash
// address of bytes[0], also where a TE header lies.
void PrintFile(const std::vector<uint8_t>& bytes, const image::FfsFile& file,
               std::optional<uint32_t> base) {
  std::printf("file %s type 0x%02X size 0x%X data alignment %u\n",
              image::GuidText(file.Header.Name).c_str(), file.Header.Type, file.Size,
              file.DataAlignment());
  for (const image::FfsSection& s : image::ParseFfsSections(bytes, file)) {
    std::printf("  section 0x%02X %-14s at file offset 0x%04X size 0x%X\n", s.Type,
                SectionTypeName(s.Type), s.Offset, s.Size);
    if (s.Type == image::kSectionTe && base) {
      std::printf("  te header 0x%08X\n",
                  static_cast<uint32_t>(*base + file.Offset + s.DataOffset()));
    }
  }
}

struct FfsOptions {
  std::string input;
  std::string output;
  image::PeimFileOptions file;
  std::string depex = "variable-ppi";
};

// fwpack ffs: wraps the TE image as the module's PEIM file, writes it, prints its layout.
int RunFfs(const FfsOptions& options) {
  RefuseSameFile(options.input, options.output);
  const image::TeImage te = image::TeImage::Parse(image::ReadFile(options.input));
  image::PeimFileOptions fileOptions = options.file;
  fileOptions.depex = options.depex == "true" ? image::Depex::kTrue : image::Depex::kVariablePpi;
  const std::vector<uint8_t> file = image::BuildPeimFile(te, fileOptions);
  image::WriteFile(options.output, file);
  PrintFile(file, image::ParseWholeFfsFile(file), std::nullopt);
  return 0;
}

void AddFfsCommand(CLI::App& app, std::function<int()>& run) {
  auto options = std::make_shared<FfsOptions>();
  CLI::App* ffs =
      app.add_subcommand("ffs", "Wrap a TE image as the module's PEIM file (type 0x06, name " +
                                    image::GuidText(image::kModuleFileGuid) +
                                    ") with dependency, TE, user-interface and version sections");
  ffs->add_option("input", options->input, "TE image")->required();
  ffs->add_option("-o,--output", options->output, "FFS file to write")->required();
  ffs->add_option("--name", options->file.name, "Name in the user-interface section")
      ->capture_default_str();
  ffs->add_option("--version", options->file.version, "String in the version section")
      ->capture_default_str();
  ffs->add_option("--build", options->file.build, "Build number in the version section")
      ->capture_default_str();
  ffs->add_option("--depex", options->depex,
                  "variable-ppi: dispatch once the read-only variable PPI " +
                      image::GuidText(image::kReadOnlyVariablePpiGuid) +
                      " is installed (default); true: dispatch at once")
      ->check(CLI::IsMember({"variable-ppi", "true"}));
  ffs->callback([&run, options] { run = [options] { return RunFfs(*options); }; });
}

struct FvOptions {
  std::vector<std::string> inputs;
  std::string output;
  image::VolumeOptions volume;
};

// fwpack fv: lays the files out for the flash address, writes the volume, prints where each
// file and each TE header lies in flash.
int RunFv(const FvOptions& options) {
  std::vector<image::VolumeInput> inputs;
  for (const std::string& path : options.inputs) {
    RefuseSameFile(path, options.output);
    inputs.push_back({path, image::ReadFile(path)});
  }
  const std::vector<uint8_t> volume = image::BuildVolume(inputs, options.volume);
  const image::FirmwareVolume fv = image::ParseVolume(volume);
  image::WriteFile(options.output, volume);
  const uint32_t base = options.volume.base;
  std::printf("volume 0x%08X-0x%08X size 0x%X block size 0x%X\n", base,
              static_cast<uint32_t>(base + options.volume.size - 1), options.volume.size,
              options.volume.blockSize);
  for (const image::FfsFile& file : fv.Files) {
    std::printf("at 0x%08X (offset 0x%05llX) ", static_cast<uint32_t>(base + file.Offset),
                static_cast<unsigned long long>(file.Offset));
    PrintFile(volume, file, base);
  }
  std::printf("free 0x%llX bytes\n",
              static_cast<unsigned long long>(options.volume.size - fv.FreeOffset));
  return 0;
}

void AddFvCommand(CLI::App& app, std::function<int()>& run) {
  auto options = std::make_shared<FvOptions>();
  CLI::App* fv = app.add_subcommand(
      "fv",
      "Lay FFS files out in a firmware volume for a flash address, rebasing each TE image inside "
      "to run in place there");
  fv->add_option("inputs", options->inputs, "FFS files, in volume order")->required();
  fv->add_option("--base", options->volume.base,
                 "Flash address of the volume's first byte (0x... for hex)")
      ->required();
  fv->add_option("--size", options->volume.size,
                 "Volume size in bytes, a multiple of the block size")
      ->required();
  fv->add_option("--block-size", options->volume.blockSize, "Flash block size")
      ->capture_default_str();
  fv->add_option("-o,--output", options->output, "Volume to write")->required();
  fv->callback([&run, options] { run = [options] { return RunFv(*options); }; });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"fwpack: build TE images, firmware files and volumes"};
  app.require_subcommand(1);
  std::function<int()> run;
  AddTeCommand(app, run);
  AddRebaseCommand(app, run);
  AddFfsCommand(app, run);
  AddFvCommand(app, run);
  // Later: AddInsertCommand.

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitBadInput;
  }
  try {
    return run ? run() : kExitBadInput;
  } catch (const image::FormatError& e) {
    std::fprintf(stderr, "fwpack: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fwpack: error: %s\n", e.what());
  }
  return kExitBadInput;
}
