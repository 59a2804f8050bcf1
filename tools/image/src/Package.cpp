// The file-to-file packaging steps behind fwpack te, rebase, ffs, fv, insert, extract, remove
// and replace.
#include "image/Package.h"

#include <filesystem>
#include <system_error>

#include "Wording.h"
#include "image/FileKind.h"
#include "image/Pe.h"
#include "image/PeimSettings.h"

namespace image {

// Compares the two paths as files, not as text (see Package.h).
void RefuseSameFile(const std::string& input, const std::string& output) {
  std::error_code ec;
  if (std::filesystem::equivalent(input, output, ec) && !ec) {
    throw FormatError(output + ": the output is the input file");
  }
}

// Converts, reads the TE image back, writes it.
TeImage ConvertElfFile(const std::string& input, const std::string& output) {
  CheckOutputPath(output);
  RefuseSameFile(input, output);
  const std::vector<uint8_t> elf = ReadFileOfKind(input, FileKind::kElf);
  const std::vector<uint8_t> te = Naming(input, [&] { return ElfToTe(elf); });
  TeImage parsed = ReadBack([&] { return TeImage::Parse(te); });
  WriteFile(output, te);
  return parsed;
}

// Checks both outputs and the dependency, converts, reads the PE32 image's base back, writes.
BinaryPeim ConvertElfToBinaryPeim(const std::string& input, const std::string& output,
                                  const std::string& depex, const std::string& depexOutput) {
  CheckOutputPath(output);
  RefuseSameFile(input, output);
  BinaryPeim built;
  if (!depexOutput.empty()) {
    CheckOutputPath(depexOutput);
    RefuseSameFile(input, depexOutput);
    RefuseSameFile(output, depexOutput);
    PeimFileOptions options;
    SetDepex(depex, options);
    built.depex = DependencyExpression(options);
  }
  const std::vector<uint8_t> elf = ReadFileOfKind(input, FileKind::kElf);
  // The symbol file is the linked ELF itself: its name, without the folder it was built in.
  const std::string symbolFile = std::filesystem::path(input).filename().string();
  built.pe32 = Naming(input, [&] { return ElfToPe32(elf, symbolFile); });
  ReadBack([&] { return Pe32ImageBase(built.pe32, 0, built.pe32.size()); });
  WriteFile(output, built.pe32);
  if (!depexOutput.empty()) WriteFile(depexOutput, built.depex);
  return built;
}

// Checks the placement against the image read, rebases, writes.
RebasedFile RebaseTeFile(const std::string& input, uint32_t address, const std::string& output) {
  CheckOutputPath(output);
  RefuseSameFile(input, output);
  const std::vector<uint8_t> bytes = ReadFileOfKind(input, FileKind::kTe);
  TeImage te = Naming(input, [&] { return TeImage::Parse(bytes); });
  Naming(input, [&] { te.CheckPlacement(address); });
  TeImage rebased = ReadBack([&] { return te.Rebased(address); });
  WriteFile(output, rebased.Bytes());
  return {std::move(te), std::move(rebased)};
}

// Reads the settings before the input, builds the file, writes it, reads it back.
BuiltFile WrapTeFile(const std::string& input, const PeimFileSettings& settings,
                     const std::string& output) {
  CheckOutputPath(output);
  RefuseSameFile(input, output);
  PeimFileOptions options = settings.file;
  SetDepex(settings.depex, options);
  if (!settings.guid.empty()) options.fileName = ParseGuidSetting("file GUID", settings.guid);
  const std::vector<uint8_t> bytes = ReadFileOfKind(input, FileKind::kTe);
  const TeImage te = Naming(input, [&] { return TeImage::Parse(bytes); });
  std::vector<uint8_t> file = BuildPeimFile(te, options);
  WriteFile(output, file);
  const FfsFile parsed = ReadBack([&] { return ParseWholeFfsFile(file); });
  return {std::move(file), parsed};
}

// Reads every input, builds the volume, reads it back, writes it.
BuiltVolume PackVolumeFiles(const std::vector<std::string>& inputs, const VolumeOptions& options,
                            const std::string& output) {
  CheckOutputPath(output);
  std::vector<VolumeInput> files;
  for (const std::string& path : inputs) {
    RefuseSameFile(path, output);
    files.push_back({path, ReadFileOfKind(path, FileKind::kFfsFile)});
  }
  std::vector<uint8_t> volume = BuildVolume(files, options);
  FirmwareVolume parsed = ReadBack([&] { return ParseVolume(volume); });
  WriteFile(output, volume);
  return {std::move(volume), std::move(parsed)};
}

// Reads every --peim argument, then the image; inserts, warns, writes.
InsertResult InsertPeimFiles(const std::string& input,
                             const std::vector<std::string>& peimArguments,
                             const InsertOptions& options, const std::string& output,
                             const std::function<void(const std::string&)>& warn) {
  CheckOutputPath(output);
  RefuseSameFile(input, output);
  std::vector<PeimInput> peims;
  for (const std::string& text : peimArguments) {
    peims.push_back(ParsePeimArgument(text));
    RefuseSameFile(peims.back().label, output);
  }
  const std::vector<uint8_t> image = ReadNonEmptyFile(input);
  InsertResult result = Naming(input, [&] {
    try {
      return InsertPeims(image, peims, options);
    } catch (const DamageError& e) {
      throw DamageError(std::string(e.what()) +
                        "; --accept-damage inserts all the same, with a warning");
    }
  });
  for (const std::string& damage : result.warnings) warn(damage);
  WriteFile(output, result.image);
  return result;
}

namespace {

// Runs edit over the image, naming input in its fault and saying how to accept damage.
template <typename Edit>
auto Editing(const std::string& input, Edit&& edit) -> decltype(edit()) {
  return Naming(input, [&] {
    try {
      return edit();
    } catch (const DamageError& e) {
      throw DamageError(std::string(e.what()) +
                        "; --accept-damage edits all the same, with a warning");
    }
  });
}

}  // namespace

// Reads the GUID and section type first, then the image; finds, writes.
Extracted ExtractFromFile(const std::string& input, const std::string& guidText,
                          const std::string& sectionText, const std::string& output) {
  CheckOutputPath(output);
  RefuseSameFile(input, output);
  const Guid name = ParseGuidSetting("file GUID", guidText);
  Extracted extracted;
  if (!sectionText.empty()) extracted.section = ParseSectionType(sectionText);
  const std::vector<uint8_t> image = ReadNonEmptyFile(input);
  extracted.found = Naming(input, [&] { return FindFile(image, name); });
  extracted.bytes =
      extracted.section
          ? Naming(input, [&] { return ExtractSection(image, name, *extracted.section); })
          : extracted.found.Bytes();
  WriteFile(output, extracted.bytes);
  return extracted;
}

// Reads the GUID, then the image; removes, warns, writes.
RemoveResult RemoveFromFile(const std::string& input, const std::string& guidText,
                            const InsertOptions& options, const std::string& output,
                            const std::function<void(const std::string&)>& warn) {
  CheckOutputPath(output);
  RefuseSameFile(input, output);
  const Guid name = ParseGuidSetting("file GUID", guidText);
  const std::vector<uint8_t> image = ReadNonEmptyFile(input);
  RemoveResult result = Editing(input, [&] { return RemoveFile(image, name, options); });
  for (const std::string& damage : result.warnings) warn(damage);
  WriteFile(output, result.image);
  return result;
}

// Reads the --peim argument, then the image; replaces, warns, writes.
ReplaceResult ReplaceInFile(const std::string& input, const std::string& peimArgument,
                            const InsertOptions& options, const std::string& output,
                            const std::function<void(const std::string&)>& warn) {
  CheckOutputPath(output);
  RefuseSameFile(input, output);
  const PeimInput peim = ParsePeimArgument(peimArgument);
  RefuseSameFile(peim.label, output);
  const std::vector<uint8_t> image = ReadNonEmptyFile(input);
  ReplaceResult result = Editing(input, [&] { return ReplacePeim(image, peim, options); });
  for (const std::string& damage : result.warnings) warn(damage);
  WriteFile(output, result.image);
  return result;
}

}  // namespace image
