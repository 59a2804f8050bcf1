// Finding a file by its name, extracting it or a section of it, and removing it.
#include "image/Edit.h"

#include <algorithm>
#include <cctype>

#include "Bytes.h"
#include "Walk.h"
#include "Wording.h"
#include "image/Tree.h"
#include "image/Volume.h"

namespace image {

using detail::Hex;

namespace {

// The valid file named name in fv, if any.
const FfsFile* Named(const FirmwareVolume& fv, const Guid& name) {
  for (const FfsFile& file : fv.Files) {
    if (file.Header.Name == name) return &file;
  }
  return nullptr;
}

// The walk's test for the volume that holds the file.
std::function<bool(const FirmwareVolume&, const detail::VolumePlace&)> Holds(const Guid& name) {
  return [name](const FirmwareVolume& fv, const detail::VolumePlace&) {
    return Named(fv, name) != nullptr;
  };
}

[[noreturn]] void ThrowNoFile(const Guid& name, const detail::Walk& walk) {
  throw FormatError("no file named " + GuidText(name) +
                    ": no firmware volume in the image, nor one nested in its volume-image, LZMA, "
                    "CRC32 or uncompressed sections, holds one" +
                    detail::UncheckedNote(walk));
}

// The body of the first section of type in stream (a run of sections filling it), depth first
// through the encapsulating ones; collects the types met in seen.
std::optional<std::vector<uint8_t>> SectionBody(const std::vector<uint8_t>& stream,
                                                const std::string& where,
                                                const detail::Depth& depth, uint8_t type,
                                                detail::Walk& walk, std::vector<uint8_t>& seen) {
  for (const FfsSection& s : ParseSectionStream(stream, where)) {
    seen.push_back(s.Type);
    if (s.Type == type) return detail::Slice(stream, s.DataOffset(), s.DataSize());
    std::optional<detail::Opened> o =
        detail::Open(stream, s, where, depth, walk.decoded, walk.unchecked);
    if (!o) continue;
    if (auto body = SectionBody(o->inner, o->where, o->depth, type, walk, seen)) return body;
  }
  return std::nullopt;
}

}  // namespace

// Walks down to the first volume holding the file (see Edit.h).
FoundFile FindFile(const std::vector<uint8_t>& image, const Guid& name) {
  std::optional<FoundFile> found;
  detail::Walk walk;
  walk.wanted = Holds(name);
  walk.visit = [&](std::vector<uint8_t>& volume, const detail::VolumePlace& place) {
    found = FoundFile{place.where, volume, *Named(ParseVolume(volume), name)};
  };
  std::vector<uint8_t> copy = image;
  if (!detail::WalkImage(copy, walk)) ThrowNoFile(name, walk);
  return *found;
}

// Finds the file, then the section inside it (see Edit.h).
std::vector<uint8_t> ExtractSection(const std::vector<uint8_t>& image, const Guid& name,
                                    uint8_t type) {
  const FoundFile found = FindFile(image, name);
  const std::string where = found.where + " > file " + GuidText(name);
  detail::Walk walk;
  std::vector<uint8_t> seen;
  const std::vector<uint8_t> data =
      detail::Slice(found.volume, found.file.DataOffset(), found.file.Size - kFfsFileHeaderSize);
  if (auto body = SectionBody(data, where, {1, 0, std::nullopt}, type, walk, seen)) return *body;
  std::string types;
  for (uint8_t t : seen) types += (types.empty() ? "" : ", ") + SectionTypeName(t);
  throw FormatError(where + " holds no " + SectionTypeName(type) + " section (" + Hex(type, 2) +
                    "); its sections: " + (types.empty() ? "none" : types));
}

// Takes the file out, rewrites the containers, reads the image back (see Edit.h).
RemoveResult RemoveFile(const std::vector<uint8_t>& image, const Guid& name,
                        const InsertOptions& options) {
  RemoveResult result{image, {}, {}, false, 0, {}, {}, {}};
  std::vector<uint8_t> written;
  detail::Walk walk;
  walk.wanted = Holds(name);
  walk.changes = true;
  walk.visit = [&](std::vector<uint8_t>& volume, const detail::VolumePlace& place) {
    const FirmwareVolume fv = ParseVolume(volume);
    result.where = place.where;
    result.removed = *Named(fv, name);
    RemoveFileFromVolume(volume, fv, result.removed);
    const FirmwareVolume after = ParseVolume(volume);
    result.padded = after.FreeOffset == fv.FreeOffset;
    result.freeAfter = volume.size() - after.FreeOffset;
    written = volume;
  };
  if (!detail::WalkImage(result.image, walk)) ThrowNoFile(name, walk);
  result.recompressed = walk.recompressed;
  detail::CheckElsewhere(image, options, "the removal", result.warnings, result.unchecked);

  // Read back: the volume as written, and the file gone from the image.
  std::optional<std::vector<uint8_t>> readBack;
  detail::Walk back;
  back.wanted = [&](const FirmwareVolume&, const detail::VolumePlace& place) {
    return place.where == result.where;
  };
  back.visit = [&](std::vector<uint8_t>& volume, const detail::VolumePlace&) { readBack = volume; };
  std::vector<uint8_t> copy = result.image;
  try {
    detail::WalkImage(copy, back);
  } catch (const FormatError& e) {
    throw InternalError(std::string("the new image does not read back: ") + e.what());
  }
  if (!readBack || *readBack != written) {
    throw InternalError("the volume read back from the new image differs from the one written");
  }
  if (Named(ParseVolume(written), name)) throw InternalError("the file removed is still there");
  return result;
}

uint8_t ParseSectionType(const std::string& text) {
  const bool hex =
      text.size() > 2 && text.size() <= 4 && text.rfind("0x", 0) == 0 &&
      std::all_of(text.begin() + 2, text.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (hex) return static_cast<uint8_t>(std::stoul(text.substr(2), nullptr, 16));
  const bool decimal =
      !text.empty() && text.size() <= 3 && (text == "0" || text[0] != '0') &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  if (decimal && std::stoul(text) <= 0xFF) return static_cast<uint8_t>(std::stoul(text));
  auto folded = [](std::string s) {
    for (char& c : s)
      c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string known;
  for (unsigned type = 0; type <= 0xFF; ++type) {
    const std::string name = SectionTypeName(static_cast<uint8_t>(type));
    if (name.rfind("type ", 0) == 0) continue;
    if (folded(name) == folded(text)) return static_cast<uint8_t>(type);
    known += (known.empty() ? "" : ", ") + folded(name);
  }
  throw FormatError("section type " + text + " is neither a number (0x12, 18) nor one of " + known);
}

}  // namespace image
