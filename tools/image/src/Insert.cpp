// Inserting PEIM files into the PEI volume: finding it through nested containers, deriving
// where it runs, placing the files, and rewriting every container on the way back out.
#include "image/Insert.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "Bytes.h"
#include "Walk.h"
#include "Wording.h"
#include "image/Cores.h"
#include "image/Edit.h"
#include "image/Pe.h"
#include "image/Volume.h"

namespace image {

using detail::Hex;

namespace {

// Refuses an image where the walk found no PEI volume, naming the sections it could not look
// into: it may lie in one, and nothing is rewritten through them.
[[noreturn]] void ThrowNoPeiVolume(const detail::Walk& walk) {
  throw FormatError(
      "no PEI volume: no firmware volume in the image, nor one nested in its volume-image, LZMA, "
      "CRC32 or uncompressed sections, holds a PEI core file (type 0x04)" +
      detail::UncheckedNote(walk));
}

// Refuses a PEI volume whose PEI core file holds an image for another machine than IA-32,
// naming it; an x64 PEI phase is named as such, whatever its image's header says beyond that.
void CheckPeiCoreMachine(const std::vector<uint8_t>& volume, const FirmwareVolume& fv,
                         const std::string& where) {
  for (const FfsFile& file : fv.Files) {
    if (file.Header.Type != kFfsTypePeiCore) continue;
    const std::string core = DescribeFile(file.Header.Name, file.Offset);
    std::optional<uint16_t> machine;
    try {
      machine = FileImageMachine(volume, file);
    } catch (const FormatError& e) {
      throw FormatError(where + ": the PEI core, " + core + ": " + e.what());
    }
    if (!machine || *machine == kMachineIa32) return;
    const std::string name = MachineName(*machine);
    throw FormatError(where + ": the PEI core, " + core + ", is built for " + name + " (machine " +
                      Hex(*machine) + "): this firmware's PEI phase runs " +
                      (*machine == kMachineX64 ? "in 64-bit mode" : "on " + name) +
                      ", where an IA-32 PEIM is never run");
  }
}

// Returns the address the first byte of the PE32 or TE image (section type) at volume offset
// at, of size bytes, lies at when it runs: what it was linked or rebased for.
uint64_t ImageAddress(const std::vector<uint8_t>& volume, uint64_t at, uint32_t size,
                      uint8_t type) {
  if (type == kSectionPe32) return Pe32ImageBase(volume, at, size);
  if (size < sizeof(TeHeader)) throw FormatError("TE section too small for a TE header");
  const TeHeader te = detail::ReadAt<TeHeader>(volume, at, "TE header");
  if (te.Signature != kTeSignature) throw FormatError("bad TE signature " + Hex(te.Signature));
  return te.ImageBase + te.StrippedSize - kTeHeaderSize;
}

// One image's claim on the volume's run address: its address less its offset in the volume.
struct Claim {
  uint32_t address;
  std::string by;  // the file and the kind of image, for messages
};

// Refuses file for a volume whose header declares a smaller alignment than its data needs: the
// volume's own placement would not keep the file's data aligned.
void CheckAlignmentAllowed(const FvHeader& header, const FfsFile& file, const std::string& label,
                           const std::string& where) {
  const std::optional<uint32_t> declared = DeclaredAlignment(header.Attributes);
  if (!declared || *declared >= file.DataAlignment()) return;
  throw FormatError(label + ": " + where + " declares a " + std::to_string(*declared) +
                    "-byte alignment (attributes " + Hex(header.Attributes, 8) +
                    "), less than the " + std::to_string(file.DataAlignment()) +
                    "-byte data alignment of the PEIM file, which keeps its TE header on a " +
                    std::to_string(kTeHeaderAlignment) + "-byte boundary");
}

// Places one PEIM file per input in the free space of the PEI volume, for the address it runs
// at; records where they went and the free space in result. Returns that address.
uint32_t PlacePeims(std::vector<uint8_t>& volume, const std::string& where,
                    const std::vector<PeimInput>& peims, InsertResult& result) {
  const uint32_t runAddress = VolumeRunAddress(volume, where);
  const FirmwareVolume fv = ParseVolume(volume);
  std::vector<VolumeInput> inputs;
  for (const PeimInput& peim : peims) {
    const Guid& name = peim.file.fileName;
    for (const FfsFile& file : fv.Files) {
      if (file.Header.Name == name) {
        throw FormatError(peim.label + ": " + where + " already holds a file named " +
                          GuidText(name) + "; `fwpack replace` puts a new build in its place");
      }
    }
    inputs.push_back(
        {peim.label, Naming(peim.label, [&] { return BuildPeimFile(peim.te, peim.file); })});
    CheckAlignmentAllowed(fv.Header, ParseWholeFfsFile(inputs.back().bytes), peim.label, where);
  }
  PlaceFilesInVolume(volume, fv, inputs, runAddress);
  const FirmwareVolume placed = ParseVolume(volume);
  for (const PeimInput& peim : peims) {
    for (const FfsFile& file : placed.Files) {
      if (file.Header.Name == peim.file.fileName) result.fileOffsets.push_back(file.Offset);
    }
  }
  result.freeBefore = volume.size() - fv.FreeOffset;
  result.freeAfter = volume.size() - placed.FreeOffset;
  return runAddress;
}

// Checks that file at offset in volume, as read back, holds TE images that need no relocation
// where they lie when the volume runs at runAddress.
void CheckRunsInPlace(const std::vector<uint8_t>& volume, uint64_t offset, uint32_t runAddress) {
  const FfsFile file = ParseFfsFile(volume, offset, volume.size());
  for (const FfsSection& s : ParseFfsSections(volume, file)) {
    if (s.Type != kSectionTe) continue;
    const uint64_t at = offset + s.DataOffset();
    const TeImage te = TeImage::Parse(
        std::vector<uint8_t>(volume.begin() + at, volume.begin() + at + s.DataSize()));
    if (te.RelocationDelta(static_cast<uint32_t>(runAddress + at)) != 0) {
      throw InternalError("the TE image in " + DescribeFile(file.Header.Name, offset) +
                          " read back is not placed to run unrelocated");
    }
  }
}

bool HoldsPeiCore(const FirmwareVolume& fv) {
  return std::any_of(fv.Files.begin(), fv.Files.end(),
                     [](const FfsFile& file) { return file.Header.Type == kFfsTypePeiCore; });
}

// Which of the volumes holding a PEI core is the PEI volume: the only one, else the one that
// ends the image, where the reset vector lies. Returns its place in the image, nullopt when
// there is none (the walk then says what it could not look into); notes which one it took.
// Throws FormatError naming them all when several do and not exactly one ends the image.
std::optional<std::string> ChoosePeiVolume(const std::vector<uint8_t>& image,
                                           std::vector<std::string>& notes) {
  const ImageCheck check = CheckImage(image);
  notes = check.skipped;
  const std::vector<PeiCoreVolume>& cores = check.peiCores;
  if (cores.empty()) return std::nullopt;
  if (cores.size() == 1) return cores[0].where;
  std::string all;
  std::vector<const PeiCoreVolume*> boot;
  for (const PeiCoreVolume& core : cores) {
    all += (all.empty() ? "" : "; ") + core.where;
    if (core.imageOffset && *core.imageOffset + core.size == image.size()) boot.push_back(&core);
  }
  if (boot.size() != 1) {
    throw FormatError("ambiguous PEI volume: " + std::to_string(cores.size()) +
                      " volumes hold a PEI core file (" + all + "), and " +
                      (boot.empty() ? "none" : "more than one") +
                      " of them ends the image, as the boot volume does at 4 GiB");
  }
  notes.push_back(std::to_string(cores.size()) + " volumes hold a PEI core file (" + all +
                  "): the boot volume, which ends the image at 4 GiB, is taken: " + boot[0]->where);
  return boot[0]->where;
}

// The walk's test for the PEI volume: it holds the PEI core file and lies where chosen.
std::function<bool(const FirmwareVolume&, const detail::VolumePlace&)> IsPeiVolume(
    const std::string& chosen) {
  return [chosen](const FirmwareVolume& fv, const detail::VolumePlace& place) {
    return place.where == chosen && HoldsPeiCore(fv);
  };
}

}  // namespace

// Derives the address the volume runs at from its images (see Insert.h).
uint32_t VolumeRunAddress(const std::vector<uint8_t>& volume, const std::string& where) {
  std::vector<Claim> claims;
  try {
    for (const FfsFile& file : ParseVolume(volume).Files) {
      for (const FfsSection& s : ParseFfsSections(volume, file)) {
        if (s.Type != kSectionPe32 && s.Type != kSectionTe) continue;
        const std::string by = DescribeFile(file.Header.Name, file.Offset) +
                               (s.Type == kSectionPe32 ? " (PE32 image)" : " (TE image)");
        const uint64_t at = file.Offset + s.DataOffset();
        const uint64_t address =
            Naming(by, [&] { return ImageAddress(volume, at, s.DataSize(), s.Type); });
        claims.push_back({static_cast<uint32_t>(address - at), by});
      }
    }
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
  }
  if (claims.empty()) {
    throw FormatError(where + " holds no PE32 or TE image to derive the address it runs at from");
  }
  for (const Claim& claim : claims) {
    if (claim.address != claims[0].address) {
      throw FormatError(where + ": its images disagree on the address it runs at: " + claims[0].by +
                        " is placed for " + Hex(claims[0].address) + ", " + claim.by + " for " +
                        Hex(claim.address));
    }
  }
  return claims[0].address;
}

// Finds the PEI volume without changing anything (see Insert.h).
PeiVolume FindPeiVolume(const std::vector<uint8_t>& image) {
  std::optional<PeiVolume> found;
  std::vector<std::string> notes;
  const std::optional<std::string> chosen = ChoosePeiVolume(image, notes);
  detail::Walk walk;
  walk.wanted = IsPeiVolume(chosen.value_or(""));
  walk.visit = [&](std::vector<uint8_t>& volume, const detail::VolumePlace& place) {
    CheckPeiCoreMachine(volume, ParseVolume(volume), place.where);
    found = PeiVolume{place.where, volume, VolumeRunAddress(volume, place.where), notes};
  };
  std::vector<uint8_t> copy = image;
  if (!detail::WalkImage(copy, walk)) ThrowNoPeiVolume(walk);
  return *found;
}

// Places the PEIM files and rewrites the containers (see Insert.h).
InsertResult InsertPeims(const std::vector<uint8_t>& image, const std::vector<PeimInput>& peims,
                         const InsertOptions& options) {
  if (peims.empty()) throw FormatError("no PEIM to insert");
  InsertResult result{image, {}, 0, 0, {}, {}, {}, {}};
  std::vector<uint8_t> written;  // the PEI volume as this insertion leaves it
  uint32_t runAddress = 0;
  std::vector<std::string> notes;
  const std::optional<std::string> chosen = ChoosePeiVolume(image, notes);
  detail::Walk walk;
  walk.wanted = IsPeiVolume(chosen.value_or(""));
  walk.changes = true;
  walk.visit = [&](std::vector<uint8_t>& volume, const detail::VolumePlace& place) {
    CheckPeiCoreMachine(volume, ParseVolume(volume), place.where);
    runAddress = PlacePeims(volume, place.where, peims, result);
    written = volume;
  };
  if (!detail::WalkImage(result.image, walk)) ThrowNoPeiVolume(walk);
  result.recompressed = walk.recompressed;

  // Damage elsewhere: the walk above has checked only the containers on its way.
  detail::CheckElsewhere(image, options, "the insertion", result.warnings, result.unchecked);

  // Read the new image back the way a consumer of it would; a fault there is our own.
  try {
    result.volume = FindPeiVolume(result.image);
  } catch (const FormatError& e) {
    throw InternalError(std::string("the new image does not read back: ") + e.what());
  }
  if (result.volume.bytes != written || result.volume.runAddress != runAddress) {
    throw InternalError("the PEI volume read back from the new image differs from the one written");
  }
  for (uint64_t offset : result.fileOffsets) CheckRunsInPlace(written, offset, runAddress);
  return result;
}

// Puts the new build in the old file's place (see Insert.h).
ReplaceResult ReplacePeim(const std::vector<uint8_t>& image, const PeimInput& peim,
                          const InsertOptions& options) {
  const Guid& name = peim.file.fileName;
  const FoundFile found = Naming(peim.label, [&] { return FindFile(image, name); });
  const std::string what = DescribeFile(name, found.file.Offset);
  if (found.file.Header.Type != kFfsTypePeim) {
    throw FormatError(peim.label + ": " + found.where + ": " + what + ": type " +
                      Hex(found.file.Header.Type) +
                      " is not that of a PEIM file (0x6), which --peim replaces");
  }
  ReplaceResult result{image, found.where, {}, 0, found.file, 0, {}, {}, {}};
  std::vector<uint8_t> written;
  detail::Walk walk;
  walk.wanted = [&](const FirmwareVolume&, const detail::VolumePlace& place) {
    return place.where == found.where;
  };
  walk.changes = true;
  walk.visit = [&](std::vector<uint8_t>& volume, const detail::VolumePlace& place) {
    const FirmwareVolume fv = ParseVolume(volume);
    CheckPeiCoreMachine(volume, fv, place.where);
    result.runAddress = VolumeRunAddress(volume, place.where);
    const std::vector<VolumeInput> inputs = {
        {peim.label, Naming(peim.label, [&] { return BuildPeimFile(peim.te, peim.file); })}};
    CheckAlignmentAllowed(fv.Header, ParseWholeFfsFile(inputs[0].bytes), peim.label, place.where);
    ReplaceFileInVolume(volume, fv, found.file, inputs[0], result.runAddress);
    written = volume;
  };
  if (!detail::WalkImage(result.image, walk)) {
    throw InternalError("the volume holding " + what + " is not found again");
  }
  result.recompressed = walk.recompressed;
  detail::CheckElsewhere(image, options, "the replacement", result.warnings, result.unchecked);

  // Read the new image back: the file found where it was placed, its TE running in place.
  FoundFile back;
  try {
    back = FindFile(result.image, name);
  } catch (const FormatError& e) {
    throw InternalError(std::string("the new image does not read back: ") + e.what());
  }
  if (back.where != result.where || back.volume != written) {
    throw InternalError("the volume read back from the new image differs from the one written");
  }
  result.volume = back.volume;
  result.fileOffset = back.file.Offset;
  CheckRunsInPlace(written, result.fileOffset, result.runAddress);
  return result;
}

}  // namespace image
