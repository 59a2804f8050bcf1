// PE headers: the bounds-checked read of an image's machine and of a PE32 image's ImageBase.
#include "image/Pe.h"

#include "Bytes.h"
#include "image/Te.h"

namespace image {

using detail::Hex;

namespace {

// Reads the DOS header and the PE signature and file header; returns the file header's offset
// from the image's first byte. The optional header's first bytes lie inside the image.
uint64_t PeHeaderOffset(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size) {
  if (!detail::InBounds(bytes.size(), offset, size) || size < sizeof(DosHeader)) {
    throw FormatError("PE32 image of " + std::to_string(size) +
                      " bytes is too small for its headers");
  }
  const DosHeader dos = detail::ReadAt<DosHeader>(bytes, offset, "DOS header");
  if (dos.Magic != kDosMagic) throw FormatError("PE32 image: bad DOS magic " + Hex(dos.Magic));
  const uint64_t pe = uint64_t{dos.PeHeaderOffset};
  if (!detail::InBounds(size, pe, sizeof(PeFileHeader) + sizeof(PeOptionalHeader32))) {
    throw FormatError("PE32 image: headers at " + Hex(pe) + " lie outside its " +
                      std::to_string(size) + " bytes");
  }
  const PeFileHeader file = detail::ReadAt<PeFileHeader>(bytes, offset + pe, "PE header");
  if (file.Signature != kPeSignature) {
    throw FormatError("PE32 image: bad PE signature " + Hex(file.Signature));
  }
  return pe;
}

}  // namespace

// The processors a firmware's images may be built for, by their PE/COFF machine numbers.
struct Machine {
  uint16_t number;
  const char* name;
};
constexpr Machine kMachines[] = {
    {kMachineIa32, "IA-32"}, {kMachineX64, "x64"}, {0x01C0, "ARM"},       {0x01C2, "ARM"},
    {0x01C4, "ARM"},         {0xAA64, "AArch64"},  {0x0200, "Itanium"},   {0x0EBC, "EFI byte code"},
    {0x5032, "RISC-V"},      {0x5064, "RISC-V"},   {0x6264, "LoongArch"},
};

std::string MachineName(uint16_t machine) {
  for (const Machine& m : kMachines) {
    if (m.number == machine) return m.name;
  }
  return "an unknown machine";
}

// Reads the file header's machine.
uint16_t PeMachine(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size) {
  const uint64_t pe = PeHeaderOffset(bytes, offset, size);
  return detail::ReadAt<PeFileHeader>(bytes, offset + pe, "PE header").Machine;
}

// Reads the DOS header, the PE signature and file header, then the PE32 optional header.
uint32_t Pe32ImageBase(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size) {
  const uint64_t pe = PeHeaderOffset(bytes, offset, size);
  const PeFileHeader file = detail::ReadAt<PeFileHeader>(bytes, offset + pe, "PE header");
  const PeOptionalHeader32 optional =
      detail::ReadAt<PeOptionalHeader32>(bytes, offset + pe + sizeof(file), "PE optional header");
  if (file.SizeOfOptionalHeader < sizeof(optional) || optional.Magic != kPe32Magic) {
    throw FormatError("PE32 image: optional header magic " + Hex(optional.Magic) +
                      " is not that of PE32 (" + Hex(kPe32Magic) + ")");
  }
  return optional.ImageBase;
}

}  // namespace image
