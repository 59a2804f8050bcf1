// A PEIM file's settings from their text forms, and the files a --peim argument names.
#include "image/PeimSettings.h"

#include <optional>
#include <utility>
#include <vector>

#include "Wording.h"
#include "image/FileKind.h"

namespace image {

namespace {

// text cut at each comma.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t comma = text.find(',', from);
    parts.push_back(text.substr(from, comma - from));
    if (comma == std::string::npos) return parts;
    from = comma + 1;
  }
}

// One setting of a --peim argument applied to file.
void ApplySetting(const std::string& key, const std::string& value, PeimFileOptions& file) {
  if (key == "guid") {
    file.fileName = ParseGuidSetting("file GUID", value);
  } else if (key == "name") {
    file.name = value;
  } else if (key == "depex") {
    SetDepex(value, file);
  } else {
    throw FormatError("unknown setting " + key + " (guid, name, depex)");
  }
}

}  // namespace

// Parses a registry GUID, naming what it is for when it is not one.
Guid ParseGuidSetting(const std::string& what, const std::string& text) {
  const std::optional<Guid> guid = ParseGuid(text);
  if (!guid) throw FormatError(what + " " + text + " is not a registry GUID");
  return *guid;
}

// Sets the dependency from its text (see PeimSettings.h).
void SetDepex(const std::string& text, PeimFileOptions& file) {
  constexpr const char kPpiPrefix[] = "ppi:";
  if (text == "variable-ppi") {
    file.depex = Depex::kVariablePpi;
  } else if (text == "true") {
    file.depex = Depex::kTrue;
  } else if (text.rfind(kPpiPrefix, 0) == 0) {
    const std::optional<Guid> guid = ParseGuid(text.substr(sizeof(kPpiPrefix) - 1));
    if (!guid) throw FormatError("dependency " + text + ": not ppi: and a registry GUID");
    file.depex = Depex::kPpi;
    file.depexPpi = *guid;
  } else {
    throw FormatError("dependency " + text + " is none of variable-ppi, true, ppi:GUID");
  }
}

// Reads a TE image or a PEIM file (see PeimSettings.h).
PeimParts ReadPeimInput(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadNonEmptyFile(path);
  const FileKind kind = KindOf(bytes);
  return Naming(path, [&]() -> PeimParts {
    if (kind == FileKind::kTe) return {TeImage::Parse(bytes), {}};
    if (kind == FileKind::kFfsFile) return ReadPeimFile(bytes);
    const char* remedy = kind == FileKind::kElf    ? "; convert it with `fwpack te` first"
                         : kind == FileKind::kPe32 ? "; make the TE image from the linked module "
                                                     "with `fwpack te`"
                                                   : "";
    throw FormatError((kind == FileKind::kUnknown ? std::string("neither")
                                                  : KindName(kind) + std::string(", neither")) +
                      " a TE image nor a PEIM file" + remedy);
  });
}

// Reads the path and settings of a --peim argument, the settings before the file.
PeimInput ParsePeimArgument(const std::string& text) {
  const std::vector<std::string> parts = SplitAtCommas(text);
  const std::string what = "--peim " + text;
  if (parts[0].empty()) {
    throw FormatError(what + ": no TE image or PEIM file path before the settings");
  }
  std::vector<std::pair<std::string, std::string>> settings;
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t equals = parts[i].find('=');
    if (equals == std::string::npos || equals + 1 == parts[i].size()) {
      throw FormatError(what + ": setting \"" + parts[i] + "\" is not key=value");
    }
    settings.emplace_back(parts[i].substr(0, equals), parts[i].substr(equals + 1));
  }
  PeimParts peim = ReadPeimInput(parts[0]);
  for (const auto& setting : settings)
    Naming(what, [&] { ApplySetting(setting.first, setting.second, peim.file); });
  return {parts[0], std::move(peim.te), peim.file};
}

}  // namespace image
