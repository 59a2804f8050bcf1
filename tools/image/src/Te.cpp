// TE image reader: bounds-checked parsing, load-address arithmetic and relocation.
#include "image/Te.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "Bytes.h"

namespace image {

using detail::Hex;
using detail::InBounds;

// Returns the section's name, NUL padding dropped and non-printable bytes shown as '?'.
std::string SectionName(const SectionHeader& section) {
  std::string name;
  for (char c : section.Name) {
    if (c == '\0') break;
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

namespace {

// Returns the TE file offset of [rva, rva + size) when it lies inside the file, or -1.
int64_t FileRange(uint64_t fileSize, uint32_t strippedSize, uint32_t rva, uint64_t size) {
  const uint64_t shifted = uint64_t{rva} + kTeHeaderSize;
  if (shifted < strippedSize) return -1;
  const uint64_t offset = shifted - strippedSize;
  return InBounds(fileSize, offset, size) ? static_cast<int64_t>(offset) : -1;
}

// Checks the section table and returns it; every section's data lies at its
// execute-in-place offset inside the file, after the headers.
std::vector<SectionHeader> ParseSections(const std::vector<uint8_t>& bytes,
                                         const TeHeader& header) {
  const uint64_t headersEnd =
      kTeHeaderSize + uint64_t{kSectionHeaderSize} * header.NumberOfSections;
  if (headersEnd > bytes.size()) {
    throw FormatError("section headers (" + std::to_string(header.NumberOfSections) +
                      " x 40 bytes) run past the end of the file (" + std::to_string(bytes.size()) +
                      " bytes)");
  }
  std::vector<SectionHeader> sections(header.NumberOfSections);
  std::memcpy(sections.data(), bytes.data() + kTeHeaderSize,
              sizeof(SectionHeader) * sections.size());
  for (const SectionHeader& s : sections) {
    const std::string name = "section " + SectionName(s);
    if (s.PointerToRawData != s.VirtualAddress) {
      throw FormatError(name + ": data at PE file offset " + Hex(s.PointerToRawData) +
                        " is not at its RVA " + Hex(s.VirtualAddress) +
                        " (section data not at RVA - StrippedSize + 40)");
    }
    const int64_t offset =
        FileRange(bytes.size(), header.StrippedSize, s.VirtualAddress, s.SizeOfRawData);
    if (offset < 0) {
      throw FormatError(name + ": data (RVA " + Hex(s.VirtualAddress) + ", " +
                        Hex(s.SizeOfRawData) + " bytes) lies outside the file");
    }
    if (static_cast<uint64_t>(offset) < headersEnd && s.SizeOfRawData != 0) {
      throw FormatError(name + ": data at TE offset " + Hex(offset) +
                        " overlaps the section headers (which end at " + Hex(headersEnd) + ")");
    }
    if (s.VirtualSize > s.SizeOfRawData) {
      throw FormatError(name + ": VirtualSize " + Hex(s.VirtualSize) +
                        " exceeds its data in the file (" + Hex(s.SizeOfRawData) +
                        " bytes); execute in place needs every byte in the file");
    }
  }
  return sections;
}

// True when the u32 at rva lies entirely inside one section's file data.
bool SiteInSections(const std::vector<SectionHeader>& sections, uint32_t rva) {
  for (const SectionHeader& s : sections) {
    if (rva >= s.VirtualAddress &&
        uint64_t{rva} + 4 <= uint64_t{s.VirtualAddress} + s.SizeOfRawData) {
      return true;
    }
  }
  return false;
}

// Walks the base-relocation blocks and returns the HIGHLOW sites in table order.
std::vector<uint32_t> ParseRelocations(const std::vector<uint8_t>& bytes, const TeHeader& header,
                                       const std::vector<SectionHeader>& sections) {
  std::vector<uint32_t> sites;
  const uint32_t dirSize = header.BaseRelocationSize;
  if (dirSize == 0) return sites;
  const uint32_t dirRva = header.BaseRelocationRva;
  const int64_t dirOffset = FileRange(bytes.size(), header.StrippedSize, dirRva, dirSize);
  if (dirOffset < 0) {
    throw FormatError("base relocation directory (RVA " + Hex(dirRva) + ", " + Hex(dirSize) +
                      " bytes) lies outside the image");
  }
  const uint8_t* dir = bytes.data() + dirOffset;
  uint32_t pos = 0;
  while (pos < dirSize) {
    if (dirSize - pos < kRelocBlockHeaderSize) {
      throw FormatError("relocation block header at directory offset " + Hex(pos) +
                        " runs past the directory (" + Hex(dirSize) + " bytes)");
    }
    const uint32_t page = detail::LoadU32(dir + pos);
    const uint32_t blockSize = detail::LoadU32(dir + pos + 4);
    const std::string where = "relocation block at directory offset " + Hex(pos);
    if (blockSize < kRelocBlockHeaderSize) {
      throw FormatError(where + ": block size " + Hex(blockSize) + " is smaller than 8");
    }
    if (blockSize % 2 != 0) {
      throw FormatError(where + ": block size " + Hex(blockSize) + " is not a multiple of 2");
    }
    if (blockSize > dirSize - pos) {
      throw FormatError(where + ": block size " + Hex(blockSize) + " runs past the directory (" +
                        Hex(dirSize) + " bytes)");
    }
    for (uint32_t e = kRelocBlockHeaderSize; e < blockSize; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, dir + pos + e, 2);
      const uint16_t type = entry >> 12;
      const uint64_t site = uint64_t{page} + (entry & 0x0FFF);
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow) {
        throw FormatError(where + ": unknown relocation type " + std::to_string(type) + " at RVA " +
                          Hex(site) + " (only 0 and 3 are accepted)");
      }
      if (site > 0xFFFFFFFFu || !SiteInSections(sections, static_cast<uint32_t>(site))) {
        throw FormatError("relocation site RVA " + Hex(site) +
                          " lies outside the image's section data");
      }
      if (site + 4 > dirRva && site < uint64_t{dirRva} + dirSize) {
        throw FormatError("relocation site RVA " + Hex(site) +
                          " lies inside the base relocation directory");
      }
      sites.push_back(static_cast<uint32_t>(site));
    }
    pos += blockSize;
  }
  return sites;
}

}  // namespace

// Validates bytes as a TE image (see Te.h) and returns the parsed image; throws FormatError.
TeImage TeImage::Parse(std::vector<uint8_t> bytes) {
  if (bytes.size() < kTeHeaderSize) {
    throw FormatError("truncated TE header: " + std::to_string(bytes.size()) + " bytes, need 40");
  }
  if (bytes.size() > 0xFFFFFFFFu) throw FormatError("TE image larger than 4 GiB");
  TeImage image;
  std::memcpy(&image.header_, bytes.data(), sizeof(TeHeader));
  const TeHeader& h = image.header_;
  if (h.Signature != kTeSignature) {
    throw FormatError("bad TE signature " + Hex(h.Signature) + " (expected 0x5A56 \"VZ\")");
  }
  if (h.Machine != kMachineIa32) {
    throw FormatError("wrong machine " + Hex(h.Machine) + " (expected 0x14C, IA-32)");
  }
  if (h.NumberOfSections == 0) throw FormatError("TE image has zero sections");
  if (h.NumberOfSections > kMaxSections) {
    throw FormatError("too many sections: " + std::to_string(h.NumberOfSections) + " (at most " +
                      std::to_string(kMaxSections) + ")");
  }
  if (h.StrippedSize < kTeHeaderSize) {
    throw FormatError("StrippedSize " + Hex(h.StrippedSize) +
                      " is smaller than the 40-byte TE header");
  }
  if (h.ImageBase > 0xFFFFFFFFu) {
    throw FormatError("ImageBase " + Hex(h.ImageBase) + " does not fit an IA-32 address");
  }
  image.sections_ = ParseSections(bytes, h);

  bool entryFound = false;
  for (const SectionHeader& s : image.sections_) {
    if (h.AddressOfEntryPoint >= s.VirtualAddress &&
        uint64_t{h.AddressOfEntryPoint} < uint64_t{s.VirtualAddress} + s.VirtualSize) {
      entryFound = true;
    }
  }
  if (!entryFound) {
    throw FormatError("entry point RVA " + Hex(h.AddressOfEntryPoint) +
                      " lies outside every section");
  }
  if (h.DebugSize != 0 && FileRange(bytes.size(), h.StrippedSize, h.DebugRva, h.DebugSize) < 0) {
    throw FormatError("debug directory (RVA " + Hex(h.DebugRva) + ", " + Hex(h.DebugSize) +
                      " bytes) lies outside the image");
  }
  image.sites_ = ParseRelocations(bytes, h, image.sections_);
  image.bytes_ = std::move(bytes);
  return image;
}

// Returns RVA - StrippedSize + 40 (32-bit arithmetic; Parse has checked the ranges used).
uint32_t TeImage::FileOffset(uint32_t rva) const {
  return rva - header_.StrippedSize + kTeHeaderSize;
}

// Returns the address of RVA 0 with the TE header at teAddress.
uint32_t TeImage::RvaZeroAddress(uint32_t teAddress) const {
  return teAddress - header_.StrippedSize + kTeHeaderSize;
}

// Returns the entry point's address with the TE header at teAddress.
uint32_t TeImage::EntryAddress(uint32_t teAddress) const {
  return RvaZeroAddress(teAddress) + header_.AddressOfEntryPoint;
}

// Returns the TE header address at which RVA 0 lies at ImageBase.
uint32_t TeImage::LinkedAddress() const {
  return static_cast<uint32_t>(header_.ImageBase) + header_.StrippedSize - kTeHeaderSize;
}

// Returns the delta a loader adds at every HIGHLOW site for the TE header at teAddress.
uint32_t TeImage::RelocationDelta(uint32_t teAddress) const {
  return RvaZeroAddress(teAddress) - static_cast<uint32_t>(header_.ImageBase);
}

// Returns the largest power of two up to kTeHeaderAlignment that divides every section's RVA.
uint32_t TeImage::PlacementAlignment() const {
  uint32_t alignment = kTeHeaderAlignment;
  for (const SectionHeader& s : sections_) {
    while (s.VirtualAddress % alignment != 0) alignment /= 2;
  }
  return alignment;
}

// Refuses a TE header address the image cannot run at unrelocated (see Te.h).
void TeImage::CheckPlacement(uint64_t teAddress) const {
  const std::string where = "TE header address " + Hex(teAddress);
  if (teAddress == 0) throw FormatError(where + ": an image cannot be placed at address 0");
  const uint64_t rvaZeroOffset = uint64_t{header_.StrippedSize} - kTeHeaderSize;
  if (teAddress < rvaZeroOffset) {
    throw FormatError(where + " puts RVA 0 below address 0 (the header lies " + Hex(rvaZeroOffset) +
                      " bytes after RVA 0)");
  }
  const uint32_t alignment = PlacementAlignment();
  if ((teAddress - rvaZeroOffset) % alignment != 0) {
    throw FormatError(where + " puts the sections off the " + std::to_string(alignment) +
                      "-byte alignment their RVAs need (RVA 0 must lie on a multiple of " +
                      std::to_string(alignment) + ")");
  }
  if (teAddress + bytes_.size() > kAddressSpace) {
    throw FormatError(where + ": the " + Hex(bytes_.size()) + "-byte image would run past 4 GiB");
  }
}

// Returns the image bytes with every HIGHLOW site adjusted for the TE header at teAddress.
std::vector<uint8_t> TeImage::Relocated(uint32_t teAddress) const {
  std::vector<uint8_t> out = bytes_;
  const uint32_t delta = RelocationDelta(teAddress);
  for (uint32_t site : sites_) {
    uint8_t* p = out.data() + FileOffset(site);
    detail::StoreU32(p, detail::LoadU32(p) + delta);
  }
  return out;
}

// Returns the image relocated for teAddress with ImageBase set so it runs there unrelocated.
TeImage TeImage::Rebased(uint32_t teAddress) const {
  std::vector<uint8_t> out = Relocated(teAddress);
  const uint64_t base = RvaZeroAddress(teAddress);
  std::memcpy(out.data() + offsetof(TeHeader, ImageBase), &base, sizeof(base));
  return Parse(std::move(out));
}

}  // namespace image
