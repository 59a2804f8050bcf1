// Finding the module's TE image in a whole firmware image, a volume, an FFS file or a bare TE
// image.
#include "image/Locate.h"

#include <cstring>
#include <string>

#include "Bytes.h"
#include "Walk.h"
#include "Wording.h"
#include "image/Ffs.h"
#include "image/FileKind.h"
#include "image/Volume.h"

namespace image {

using detail::Hex;

namespace {

bool HasAt(const std::vector<uint8_t>& bytes, size_t offset, const void* value, size_t size) {
  return detail::InBounds(bytes.size(), offset, size) &&
         std::memcmp(bytes.data() + offset, value, size) == 0;
}

// Returns the TE image in the TE section of file, a PEIM file, its header at address base + its
// offset.
LocatedModule FromFile(const std::vector<uint8_t>& bytes, const FfsFile& file, uint64_t base,
                       ModuleContainer container) {
  const std::string what = DescribeFile(file.Header.Name, file.Offset);
  CheckPeimFile(file, what);
  const std::optional<FfsSection> section = FindFfsSection(bytes, file, kSectionTe);
  if (!section) throw FormatError(what + " has no TE section");
  const uint64_t at = file.Offset + section->DataOffset();
  try {
    return {TeImage::Parse(
                std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + section->DataSize())),
            static_cast<uint32_t>(base + at), container, ""};
  } catch (const FormatError& e) {
    throw FormatError(what + ": TE section: " + e.what());
  }
}

void CheckFitsBelow4GiB(uint64_t base, uint64_t size, const char* what) {
  if (base + size > kAddressSpace) {
    throw FormatError(std::string(what) + " of " + Hex(size) + " bytes at " + Hex(base) +
                      " runs past 4 GiB");
  }
}

const FfsFile* ModuleFile(const FirmwareVolume& fv) {
  for (const FfsFile& file : fv.Files) {
    if (file.Header.Name == kModuleFileGuid) return &file;
  }
  return nullptr;
}

// Returns the module from the first volume of a whole image, in image order and depth first,
// that holds its file: in a volume that lies in the image as it is, the TE header's flash
// address follows from the image's (base, by default the address that makes the image end at
// 4 GiB); in decoded data, from the address that volume's images agree it runs at.
LocatedModule FromImage(const std::vector<uint8_t>& bytes, std::optional<uint32_t> baseAddress) {
  if (bytes.size() > kAddressSpace) throw FormatError("image larger than 4 GiB");
  const uint64_t base = baseAddress ? *baseAddress : kAddressSpace - bytes.size();
  CheckFitsBelow4GiB(base, bytes.size(), "image");
  std::optional<LocatedModule> found;
  detail::Walk walk;
  walk.wanted = [](const FirmwareVolume& fv, const detail::VolumePlace&) {
    return ModuleFile(fv) != nullptr;
  };
  walk.visit = [&](std::vector<uint8_t>& volume, const detail::VolumePlace& place) {
    const uint64_t volumeAddress =
        place.imageOffset ? base + *place.imageOffset : VolumeRunAddress(volume, place.where);
    found = Naming(place.where, [&] {
      return FromFile(volume, *ModuleFile(ParseVolume(volume)), volumeAddress,
                      ModuleContainer::kImage);
    });
    found->where = place.where;
  };
  std::vector<uint8_t> copy = bytes;
  if (!detail::WalkImage(copy, walk)) {
    throw FormatError(
        "no firmware volume in the image, nor one nested in its volume-image, LZMA, CRC32 or "
        "uncompressed sections, holds a file named " +
        GuidText(kModuleFileGuid) + " (the module)" + detail::UncheckedNote(walk));
  }
  return *found;
}

// Refuses an empty input, and a linked module or PE32 image given where its TE image is wanted,
// naming what it is.
void RefuseImageKinds(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) throw FormatError("the file is empty");
  const FileKind kind = KindOf(bytes);
  if (kind == FileKind::kElf) {
    throw FormatError("an ELF file, not a TE image; convert it with `fwpack te` first");
  }
  if (kind == FileKind::kPe32) {
    throw FormatError(
        "a PE32 image, not a TE image; make the TE image from the linked module "
        "with `fwpack te`");
  }
}

}  // namespace

// Returns the module found in bytes (see Locate.h).
LocatedModule LocateModule(const std::vector<uint8_t>& bytes, std::optional<uint32_t> baseAddress) {
  if (HasAt(bytes, 0, &kTeSignature, sizeof(kTeSignature))) {
    TeImage te = TeImage::Parse(bytes);
    const uint32_t address = baseAddress.value_or(te.LinkedAddress());
    return {std::move(te), address, ModuleContainer::kTe, "TE image"};
  }
  RefuseImageKinds(bytes);
  const bool volumeFirst =
      HasAt(bytes, offsetof(FvHeader, Signature), &kFvSignature, sizeof(kFvSignature));
  if (volumeFirst && detail::ReadAt<FvHeader>(bytes, 0, "volume header").FvLength != bytes.size()) {
    return FromImage(bytes, baseAddress);
  }
  if (volumeFirst) {
    const FirmwareVolume fv = ParseVolume(bytes);
    if (fv.Header.FvLength > kAddressSpace) {
      throw FormatError("volume length " + Hex(fv.Header.FvLength) + " exceeds 4 GiB");
    }
    const uint64_t base = baseAddress ? *baseAddress : kAddressSpace - fv.Header.FvLength;
    CheckFitsBelow4GiB(base, fv.Header.FvLength, "volume");
    if (const FfsFile* file = ModuleFile(fv)) {
      LocatedModule module = FromFile(bytes, *file, base, ModuleContainer::kVolume);
      module.where = "volume";
      return module;
    }
    // A whole image may be one volume, its module nested in the sections of its files.
    return FromImage(bytes, static_cast<uint32_t>(base));
  }
  if (!baseAddress) {
    try {
      return FromImage(bytes, baseAddress);
    } catch (const FormatError& e) {
      throw FormatError(
          std::string("input is neither a TE image, a firmware volume nor a firmware image (") +
          e.what() + "); as an FFS file it needs the flash address of its first byte");
    }
  }
  const FfsFile file = ParseWholeFfsFile(bytes);
  CheckFitsBelow4GiB(*baseAddress, file.Size, "FFS file");
  LocatedModule module = FromFile(bytes, file, *baseAddress, ModuleContainer::kFfsFile);
  module.where = "FFS file";
  return module;
}

}  // namespace image
