// Finding the module's TE image in a volume, an FFS file or a bare TE image.
#include "image/Locate.h"

#include <cstring>
#include <string>

#include "Bytes.h"
#include "image/Ffs.h"
#include "image/Volume.h"

namespace image {

using detail::Hex;

namespace {

bool HasAt(const std::vector<uint8_t>& bytes, size_t offset, const void* value, size_t size) {
  return detail::InBounds(bytes.size(), offset, size) &&
         std::memcmp(bytes.data() + offset, value, size) == 0;
}

// Returns the TE image in the TE section of file, its header at address base + its offset.
LocatedModule FromFile(const std::vector<uint8_t>& bytes, const FfsFile& file, uint64_t base,
                       ModuleContainer container) {
  const std::string what = DescribeFile(file.Header.Name, file.Offset);
  const std::optional<FfsSection> section = FindFfsSection(bytes, file, kSectionTe);
  if (!section) throw FormatError(what + " has no TE section");
  const uint64_t at = file.Offset + section->DataOffset();
  try {
    return {TeImage::Parse(
                std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + section->DataSize())),
            static_cast<uint32_t>(base + at), container};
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

}  // namespace

// Returns the module found in bytes (see Locate.h).
LocatedModule LocateModule(const std::vector<uint8_t>& bytes, std::optional<uint32_t> baseAddress) {
  if (HasAt(bytes, 0, &kTeSignature, sizeof(kTeSignature))) {
    TeImage te = TeImage::Parse(bytes);
    const uint32_t address = baseAddress.value_or(te.LinkedAddress());
    return {std::move(te), address, ModuleContainer::kTe};
  }
  if (HasAt(bytes, offsetof(FvHeader, Signature), &kFvSignature, sizeof(kFvSignature))) {
    const FirmwareVolume fv = ParseVolume(bytes);
    if (fv.Header.FvLength > kAddressSpace) {
      throw FormatError("volume length " + Hex(fv.Header.FvLength) + " exceeds 4 GiB");
    }
    const uint64_t base = baseAddress ? *baseAddress : kAddressSpace - fv.Header.FvLength;
    CheckFitsBelow4GiB(base, fv.Header.FvLength, "volume");
    for (const FfsFile& file : fv.Files) {
      if (file.Header.Name == kModuleFileGuid) {
        return FromFile(bytes, file, base, ModuleContainer::kVolume);
      }
    }
    throw FormatError("volume holds no file named " + GuidText(kModuleFileGuid) + " (the module)");
  }
  if (!baseAddress) {
    throw FormatError(
        "input is neither a TE image nor a firmware volume; as an FFS file it needs the flash "
        "address of its first byte");
  }
  const FfsFile file = ParseWholeFfsFile(bytes);
  CheckFitsBelow4GiB(*baseAddress, file.Size, "FFS file");
  return FromFile(bytes, file, *baseAddress, ModuleContainer::kFfsFile);
}

}  // namespace image
