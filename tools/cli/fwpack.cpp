// fwpack: packages the module. Subcommands:
//   te INPUT.elf -o OUTPUT.te                 convert the linked ELF32 module to a TE image
//   rebase INPUT.te --address A -o OUTPUT.te  rebase to run unrelocated with the TE header at A
//   ffs INPUT.te -o OUTPUT.ffs [--guid --name --version --build --depex]
//                                             wrap the TE image as the module's PEIM file
//   fv INPUT.ffs... --base B --size S -o OUTPUT.fv [--block-size N]
//                                             lay files out in a volume for flash address B,
//                                             each TE inside rebased to run in place there
//   insert IMAGE -o OUTPUT --peim TE|FFS[,guid=G][,name=N][,depex=D]...
//                                             put PEIM files into the PEI volume of a firmware
//                                             image, each TE rebased to run where it lands
//   vars list STORE                           the live variables of a variable store
//   vars set STORE -o OUTPUT --name N --guid G --attributes A (--data-file F | --hex H) [--force]
//                                             a copy of the store with the variable set
// Numbers are decimal or 0x hex. Exit status: 0 success, 2 bad input or usage, 3 an internal
// error; a failure is one line on stderr, "fwpack COMMAND: FAULT", naming the file at fault.
#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ExitStatus.h"
#include "Options.h"
#include "image/Elf32.h"
#include "image/Ffs.h"
#include "image/Hex.h"
#include "image/Insert.h"
#include "image/Te.h"
#include "image/VariableStore.h"
#include "image/Volume.h"

namespace {

using cli::kExitBadInput;
using cli::kExitInternal;

// Throws when output names the same file as input, so the input is never overwritten.
void RefuseSameFile(const std::string& input, const std::string& output) {
  std::error_code ec;
  if (std::filesystem::equivalent(input, output, ec) && !ec) {
    throw image::FormatError(output + ": the output is the input file");
  }
}

// Runs read, naming path in front of a FormatError it throws.
template <typename Read>
auto AboutFile(const std::string& path, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const image::FormatError& e) {
    throw image::FormatError(path + ": " + e.what());
  }
}

// Reads back what this tool built: a fault there is a broken invariant, not bad input.
template <typename Read>
auto ReadBack(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const image::FormatError& e) {
    throw image::InternalError(std::string("what was built does not read back: ") + e.what());
  }
}

// What an input looks like, by its first records.
enum class Kind { kElf, kTe, kVolume, kFfsFile, kUnknown };

Kind KindOf(const std::vector<uint8_t>& bytes) {
  auto has = [&bytes](size_t at, const void* value, size_t size) {
    return bytes.size() >= at + size && std::memcmp(bytes.data() + at, value, size) == 0;
  };
  if (has(0, image::elf::kElfMagic, sizeof(image::elf::kElfMagic))) return Kind::kElf;
  if (has(0, &image::kTeSignature, sizeof(image::kTeSignature))) return Kind::kTe;
  if (has(offsetof(image::FvHeader, Signature), &image::kFvSignature, sizeof(image::kFvSignature)))
    return Kind::kVolume;
  try {
    image::ParseWholeFfsFile(bytes);
    return Kind::kFfsFile;
  } catch (const image::FormatError&) {
    return Kind::kUnknown;
  }
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kElf:
      return "an ELF file";
    case Kind::kTe:
      return "a TE image";
    case Kind::kVolume:
      return "a firmware volume";
    case Kind::kFfsFile:
      return "an FFS file";
    default:
      return "a file of no kind known here";
  }
}

// The step that makes what a command wants out of an input of another kind.
std::string Remedy(Kind kind, Kind wanted) {
  if (wanted == Kind::kElf) return "give the linked module";
  if (kind == Kind::kElf) return "convert it with `fwpack te` first";
  if (kind == Kind::kTe) return "wrap it with `fwpack ffs` first";
  return std::string("give ") + KindName(wanted);
}

// Reads an input file, refused when empty.
std::vector<uint8_t> ReadNonEmpty(const std::string& path) {
  std::vector<uint8_t> bytes = image::ReadFile(path);
  if (bytes.empty()) throw image::FormatError(path + ": the file is empty");
  return bytes;
}

// Reads an input file: refused when empty, or when it is recognisably another kind of file
// than wanted, with the step that makes one.
std::vector<uint8_t> ReadInput(const std::string& path, Kind wanted) {
  std::vector<uint8_t> bytes = ReadNonEmpty(path);
  const Kind kind = KindOf(bytes);
  if (kind == Kind::kUnknown && wanted == Kind::kElf) {
    throw image::FormatError(path + ": not an ELF file (no ELF magic); give the linked module");
  }
  if (kind != Kind::kUnknown && kind != wanted) {
    throw image::FormatError(path + ": " + KindName(kind) + ", not " + KindName(wanted) + "; " +
                             Remedy(kind, wanted));
  }
  return bytes;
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
  image::CheckOutputPath(options.output);
  RefuseSameFile(options.input, options.output);
  const std::vector<uint8_t> elf = ReadInput(options.input, Kind::kElf);
  std::vector<uint8_t> te = AboutFile(options.input, [&] { return image::ElfToTe(elf); });
  const image::TeImage parsed = ReadBack([&] { return image::TeImage::Parse(te); });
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
  image::CheckOutputPath(options.output);
  RefuseSameFile(options.input, options.output);
  const std::vector<uint8_t> bytes = ReadInput(options.input, Kind::kTe);
  const image::TeImage te = AboutFile(options.input, [&] { return image::TeImage::Parse(bytes); });
  AboutFile(options.input, [&] { te.CheckPlacement(options.address); });
  const image::TeImage rebased = ReadBack([&] { return te.Rebased(options.address); });
  image::WriteFile(options.output, rebased.Bytes());
  std::printf("te header 0x%08X (was linked for 0x%08X)\n", options.address, te.LinkedAddress());
  std::printf("image base 0x%08X\n", static_cast<uint32_t>(rebased.Header().ImageBase));
  std::printf("entry 0x%08X\n", rebased.EntryAddress(options.address));
  const int64_t delta = static_cast<int32_t>(te.RelocationDelta(options.address));
  std::printf("relocations %zu adjusted by %s0x%llX\n", te.HighLowSites().size(),
              delta < 0 ? "-" : "+", static_cast<unsigned long long>(delta < 0 ? -delta : delta));
  return 0;
}

void AddRebaseCommand(CLI::App& app, std::function<int()>& run) {
  auto options = std::make_shared<RebaseOptions>();
  CLI::App* rebase = app.add_subcommand(
      "rebase", "Rebase a TE image to run unrelocated with its TE header at an address");
  rebase->add_option("input", options->input, "TE image")->required();
  cli::AddNumberOption(*rebase, "--address", options->address,
                       "Address of the TE header: not 0, on the alignment the image's sections "
                       "need, the whole image below 4 GiB")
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

// The GUID of an option's text; what names the option in the message.
image::Guid GuidOption(const std::string& what, const std::string& text) {
  const std::optional<image::Guid> guid = image::ParseGuid(text);
  if (!guid) throw image::FormatError(what + " " + text + " is not a registry GUID");
  return *guid;
}

// Sets the dependency from its option text: "variable-ppi", "true" or "ppi:GUID".
void SetDepex(const std::string& text, image::PeimFileOptions& file) {
  constexpr const char kPpiPrefix[] = "ppi:";
  if (text == "variable-ppi") {
    file.depex = image::Depex::kVariablePpi;
  } else if (text == "true") {
    file.depex = image::Depex::kTrue;
  } else if (text.rfind(kPpiPrefix, 0) == 0) {
    const std::optional<image::Guid> guid = image::ParseGuid(text.substr(sizeof(kPpiPrefix) - 1));
    if (!guid) throw image::FormatError("dependency " + text + ": not ppi: and a registry GUID");
    file.depex = image::Depex::kPpi;
    file.depexPpi = *guid;
  } else {
    throw image::FormatError("dependency " + text + " is none of variable-ppi, true, ppi:GUID");
  }
}

struct FfsOptions {
  std::string input;
  std::string output;
  image::PeimFileOptions file;
  std::string depex = "variable-ppi";
  std::string guid;  // empty: the module's file name
};

// fwpack ffs: wraps the TE image as the module's PEIM file, writes it, prints its layout.
int RunFfs(const FfsOptions& options) {
  image::CheckOutputPath(options.output);
  RefuseSameFile(options.input, options.output);
  image::PeimFileOptions fileOptions = options.file;
  SetDepex(options.depex, fileOptions);
  if (!options.guid.empty()) fileOptions.fileName = GuidOption("file GUID", options.guid);
  const std::vector<uint8_t> bytes = ReadInput(options.input, Kind::kTe);
  const image::TeImage te = AboutFile(options.input, [&] { return image::TeImage::Parse(bytes); });
  const std::vector<uint8_t> file = image::BuildPeimFile(te, fileOptions);
  image::WriteFile(options.output, file);
  PrintFile(file, ReadBack([&] { return image::ParseWholeFfsFile(file); }), std::nullopt);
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
  cli::AddNumberOption(*ffs, "--build", options->file.build,
                       "Build number in the version section (default 0)");
  ffs->add_option(
      "--guid", options->guid,
      "Name GUID of the file (default " + image::GuidText(image::kModuleFileGuid) + ")");
  ffs->add_option("--depex", options->depex,
                  "variable-ppi: dispatch once the read-only variable PPI " +
                      image::GuidText(image::kReadOnlyVariablePpiGuid) +
                      " is installed (default); true: dispatch at once; ppi:GUID: once that PPI "
                      "is installed");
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
  image::CheckOutputPath(options.output);
  std::vector<image::VolumeInput> inputs;
  for (const std::string& path : options.inputs) {
    RefuseSameFile(path, options.output);
    inputs.push_back({path, ReadInput(path, Kind::kFfsFile)});
  }
  const std::vector<uint8_t> volume = image::BuildVolume(inputs, options.volume);
  const image::FirmwareVolume fv = ReadBack([&] { return image::ParseVolume(volume); });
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
  fv->callback([&run, options] { run = [options] { return RunFv(*options); }; });
}

struct InsertOptions {
  std::string input;
  std::string output;
  std::vector<std::string> peims;
  image::InsertOptions insert;
};

// Reads the file of a --peim value: a TE image (its file built with the defaults) or a PEIM
// file (its TE section, name, dependency and version kept).
image::PeimParts ReadPeim(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadNonEmpty(path);
  const Kind kind = KindOf(bytes);
  return AboutFile(path, [&]() -> image::PeimParts {
    if (kind == Kind::kTe) return {image::TeImage::Parse(bytes), {}};
    if (kind == Kind::kFfsFile) return image::ReadPeimFile(bytes);
    throw image::FormatError((kind == Kind::kUnknown ? std::string("neither")
                                                     : KindName(kind) + std::string(", neither")) +
                             " a TE image nor a PEIM file" +
                             (kind == Kind::kElf ? "; convert it with `fwpack te` first" : ""));
  });
}

// Reads one --peim value: the TE image or PEIM file path, then comma-separated key=value
// settings of its file, which replace what the file or the defaults give.
image::PeimInput ParsePeim(const std::string& text) {
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t comma = text.find(',', from);
    parts.push_back(text.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  const std::string what = "--peim " + text;
  if (parts[0].empty()) {
    throw image::FormatError(what + ": no TE image or PEIM file path before the settings");
  }
  std::vector<std::pair<std::string, std::string>> settings;
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t equals = parts[i].find('=');
    if (equals == std::string::npos || equals + 1 == parts[i].size()) {
      throw image::FormatError(what + ": setting \"" + parts[i] + "\" is not key=value");
    }
    settings.emplace_back(parts[i].substr(0, equals), parts[i].substr(equals + 1));
  }
  image::PeimParts peim = ReadPeim(parts[0]);
  image::PeimFileOptions& file = peim.file;
  for (const auto& [key, value] : settings) {
    try {
      if (key == "guid") {
        file.fileName = GuidOption("file GUID", value);
      } else if (key == "name") {
        file.name = value;
      } else if (key == "depex") {
        SetDepex(value, file);
      } else {
        throw image::FormatError("unknown setting " + key + " (guid, name, depex)");
      }
    } catch (const image::FormatError& e) {
      throw image::FormatError(what + ": " + e.what());
    }
  }
  return {parts[0], std::move(peim.te), file};
}

// fwpack insert: places the PEIM files in the image's PEI volume, writes the new image, prints
// where the volume is and runs, each inserted file, and each compressed section written anew.
int RunInsert(const InsertOptions& options) {
  image::CheckOutputPath(options.output);
  RefuseSameFile(options.input, options.output);
  std::vector<image::PeimInput> peims;
  for (const std::string& text : options.peims) {
    peims.push_back(ParsePeim(text));
    RefuseSameFile(peims.back().label, options.output);
  }
  const std::vector<uint8_t> input = ReadNonEmpty(options.input);
  const image::InsertResult result = AboutFile(options.input, [&] {
    try {
      return image::InsertPeims(input, peims, options.insert);
    } catch (const image::DamageError& e) {
      throw image::DamageError(std::string(e.what()) +
                               "; --accept-damage inserts all the same, with a warning");
    }
  });
  for (const std::string& damage : result.warnings) {
    std::fprintf(stderr, "fwpack insert: warning: %s: %s (accepted)\n", options.input.c_str(),
                 damage.c_str());
  }
  image::WriteFile(options.output, result.image);

  const image::PeiVolume& volume = result.volume;
  std::printf("PEI volume %s\n", volume.where.c_str());
  const image::FirmwareVolume fv = image::ParseVolume(volume.bytes);
  if (fv.Name) std::printf("  name %s\n", image::GuidText(*fv.Name).c_str());
  std::printf("  runs at 0x%08X, size 0x%zX, free 0x%llX bytes before, 0x%llX after\n",
              volume.runAddress, volume.bytes.size(),
              static_cast<unsigned long long>(result.freeBefore),
              static_cast<unsigned long long>(result.freeAfter));
  for (uint64_t offset : result.fileOffsets) {
    const image::FfsFile file = image::ParseFfsFile(volume.bytes, offset, volume.bytes.size());
    std::printf("at 0x%08X (offset 0x%05llX) ", static_cast<uint32_t>(volume.runAddress + offset),
                static_cast<unsigned long long>(offset));
    PrintFile(volume.bytes, file, volume.runAddress);
  }
  for (const image::Recompression& r : result.recompressed) {
    std::printf("recompressed %s: 0x%llX -> 0x%llX bytes (properties 0x%02X, dictionary 0x%X)\n",
                r.where.c_str(), static_cast<unsigned long long>(r.oldSize),
                static_cast<unsigned long long>(r.newSize), r.properties, r.dictionarySize);
  }
  std::printf("wrote %s (0x%zX bytes)\n", options.output.c_str(), result.image.size());
  return 0;
}

void AddInsertCommand(CLI::App& app, std::function<int()>& run) {
  auto options = std::make_shared<InsertOptions>();
  CLI::App* insert = app.add_subcommand(
      "insert",
      "Put PEIM files into the PEI volume of a firmware image (also inside its LZMA-compressed "
      "sections), each TE image rebased to run where it lands; the input is left as it is");
  insert->add_option("input", options->input, "Firmware image")->required();
  insert->add_option("-o,--output", options->output, "New firmware image to write")->required();
  insert
      ->add_option("--peim", options->peims,
                   "FILE[,guid=GUID][,name=NAME][,depex=variable-ppi|true|ppi:GUID]: a PEIM to "
                   "insert (repeatable, in volume order), from a TE image or a PEIM file; a "
                   "PEIM file keeps its name, dependency and version, a TE image gets guid " +
                       image::GuidText(image::kModuleFileGuid) +
                       ", name MemoryInitPolicyPei, depex variable-ppi; settings replace them")
      ->required()
      ->allow_extra_args(false);
  insert->add_flag("--accept-damage", options->insert.acceptDamage,
                   "Insert even when a container the insertion leaves as it is is damaged (a "
                   "checksum, a size, compressed data), with a warning naming each");
  insert->callback([&run, options] { run = [options] { return RunInsert(*options); }; });
}

const char* LayoutName(image::VariableLayout layout) {
  return layout == image::VariableLayout::kAuthenticated ? "authenticated" : "plain";
}

// "variable store 0x48-0x40000 (volume at 0x0): authenticated records, 0x3FF9C bytes free".
void PrintStore(const image::VariableStore& store) {
  std::printf("variable store 0x%llX-0x%llX (volume at 0x%llX): %s records, 0x%llX bytes free\n",
              static_cast<unsigned long long>(store.headerOffset),
              static_cast<unsigned long long>(store.end),
              static_cast<unsigned long long>(store.volumeOffset), LayoutName(store.layout),
              static_cast<unsigned long long>(store.end - store.freeOffset));
}

// One line per variable: name, GUID, attributes, data size in bytes.
void PrintVariable(const image::StoredVariable& v) {
  std::printf("%-32s %s 0x%08X %zu\n", image::VariableNameText(v.name).c_str(),
              image::GuidText(v.guid).c_str(), v.attributes, v.data.size());
}

struct VarsOptions {
  std::string store;
  std::string output;
  image::NewVariable variable;
  std::string guid;
  std::string dataFile;
  std::string hex;
  image::SetVariableOptions set;
};

// fwpack vars list: the store, then each live variable in store order, then the counts.
int RunVarsList(const VarsOptions& options) {
  const std::vector<uint8_t> bytes = image::ReadFile(options.store);
  const image::VariableStore store =
      AboutFile(options.store, [&] { return image::ReadVariableStore(bytes); });
  PrintStore(store);
  size_t live = 0;
  for (const image::StoredVariable& v : store.records) {
    if (!v.Live()) continue;
    PrintVariable(v);
    ++live;
  }
  std::printf("%zu live variables, %zu other records\n", live, store.records.size() - live);
  return 0;
}

// The bytes of --hex: pairs of hex digits, nothing else.
std::vector<uint8_t> ParseHexData(const std::string& text) {
  image::ParsedHexBytes parsed = image::ParseHexBytes(text);
  if (parsed.oddLength) throw image::FormatError("--hex: an odd number of hex digits");
  if (parsed.badDigit) {
    throw image::FormatError("--hex: not a hex digit at position " +
                             std::to_string(*parsed.badDigit));
  }
  return std::move(parsed.bytes);
}

// fwpack vars set: writes a copy of the store with the record appended, prints it, the records
// it superseded and the store after.
int RunVarsSet(const VarsOptions& options) {
  image::CheckOutputPath(options.output);
  RefuseSameFile(options.store, options.output);
  image::NewVariable variable = options.variable;
  variable.guid = GuidOption("--guid", options.guid);
  if (!options.dataFile.empty()) {
    RefuseSameFile(options.dataFile, options.output);
    variable.data = ReadNonEmpty(options.dataFile);
  } else {
    variable.data = ParseHexData(options.hex);
  }
  const std::vector<uint8_t> store = image::ReadFile(options.store);
  const image::SetVariableResult result =
      AboutFile(options.store, [&] { return image::SetVariable(store, variable, options.set); });
  image::WriteFile(options.output, result.bytes);
  const image::StoredVariable& added = result.store.records.back();
  std::printf("appended at 0x%llX: ", static_cast<unsigned long long>(added.offset));
  PrintVariable(added);
  for (uint64_t offset : result.supersededOffsets) {
    std::printf("superseded the record at 0x%llX\n", static_cast<unsigned long long>(offset));
  }
  PrintStore(result.store);
  std::printf("wrote %s (0x%zX bytes)\n", options.output.c_str(), result.bytes.size());
  return 0;
}

void AddVarsCommand(CLI::App& app, std::function<int()>& run) {
  auto options = std::make_shared<VarsOptions>();
  CLI::App* vars = app.add_subcommand(
      "vars",
      "List or set the variables of a variable store (a store file, or a firmware image "
      "that holds one)");
  vars->require_subcommand(1);

  CLI::App* list = vars->add_subcommand(
      "list", "Print the store, then name, GUID, attributes and size of each live variable");
  list->add_option("store", options->store, "Variable store or firmware image")->required();
  list->callback([&run, options] { run = [options] { return RunVarsList(*options); }; });

  CLI::App* set = vars->add_subcommand(
      "set",
      "Write a copy of the store with the variable appended in the store's own layout, an earlier "
      "live record of the same name and GUID marked superseded; the input is left as it is");
  set->add_option("store", options->store, "Variable store or firmware image")->required();
  set->add_option("-o,--output", options->output, "Store to write")->required();
  set->add_option("--name", options->variable.name, "Variable name (printable ASCII)")->required();
  set->add_option("--guid", options->guid, "Vendor GUID")->required();
  cli::AddNumberOption(*set, "--attributes", options->variable.attributes,
                       "Attributes, with non-volatile (0x01); 0x07: non-volatile, boot service, "
                       "runtime")
      ->required();
  CLI::Option* file = set->add_option("--data-file", options->dataFile, "File holding the data");
  CLI::Option* hex = set->add_option("--hex", options->hex, "The data as hex digits (0a1b2c...)");
  file->excludes(hex);
  set->add_flag("--force", options->set.force,
                "Append even when less free space than the firmware needs to boot stays");
  set->callback([&run, options, file, hex] {
    if (file->count() + hex->count() != 1) {
      throw CLI::RequiredError("--data-file or --hex");
    }
    run = [options] { return RunVarsSet(*options); };
  });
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
  AddInsertCommand(app, run);
  AddVarsCommand(app, run);

  // "fwpack rebase" or "fwpack vars set", say: every message names the command it is about.
  auto prefix = [&app] {
    std::string name = "fwpack";
    for (const CLI::App* at = &app; !at->get_subcommands().empty();) {
      at = at->get_subcommands()[0];
      name += " " + at->get_name();
    }
    return name;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli::ReportParseError(app, e, prefix());
  }
  try {
    if (!run) throw image::InternalError("no subcommand ran");
    return run();
  } catch (const image::FormatError& e) {
    std::fprintf(stderr, "%s: %s\n", prefix().c_str(), e.what());
    return kExitBadInput;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: internal error: %s\n", prefix().c_str(), e.what());
  }
  return kExitInternal;
}
