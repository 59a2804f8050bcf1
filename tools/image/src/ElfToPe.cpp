// Conversion of the linked ELF32 module to a PE32 image of one section, the form a firmware
// build takes a binary PEIM in.
#include <cstring>
#include <string>

#include "Bytes.h"
#include "LinkedElf.h"
#include "image/Pe.h"
#include "image/Te.h"

namespace image {

using detail::Hex;

namespace {

// Where the headers lie: the PE headers right after the 64-byte MS-DOS header, then the
// optional header with its directories and the one section header.
constexpr uint32_t kPeHeaderOffset = sizeof(DosHeader);
constexpr uint32_t kOptionalHeaderOffset = kPeHeaderOffset + sizeof(PeFileHeader);
constexpr uint32_t kOptionalHeaderSize =
    sizeof(PeOptionalHeader32) + kPeDirectoryCount * sizeof(PeDataDirectory);
constexpr uint32_t kSectionTableOffset = kOptionalHeaderOffset + kOptionalHeaderSize;
// The section starts where the headers end.
constexpr uint32_t kSectionRva = kSectionTableOffset + kSectionHeaderSize;
static_assert(kSectionRva == 0x130 && kSectionRva % kPeSectionAlignment == 0 &&
              kSectionRva % (2 * kPeSectionAlignment) != 0);

// The debug directory and its CodeView record follow the relocation blocks on this boundary.
constexpr uint32_t kDebugAlignment = 4;

// PE RVA minus linked RVA, for every byte of the image: the first section moves to
// kSectionRva.
int64_t RvaShift(const detail::LinkedImage& linked) {
  return int64_t{kSectionRva} - linked.FirstRva();
}

// Where the one section's parts lie, as PE RVAs.
struct PeLayout {
  uint32_t shift;  // RvaShift, mod 2^32 as the RVAs it is added to
  uint32_t imageBase;
  uint32_t relocRva;
  uint32_t debugRva;
  uint32_t virtualSize;
  uint32_t rawSize;
};

// The debug directory's bytes: its one CodeView entry, for the record at debugRva + the
// entry's size, then that NB10 record naming symbolFile.
std::vector<uint8_t> DebugDirectory(const std::string& symbolFile, uint32_t debugRva) {
  const uint32_t recordAt = sizeof(PeDebugDirectoryEntry);
  const uint32_t nameAt = recordAt + sizeof(CodeViewNb10);
  std::vector<uint8_t> out(nameAt + symbolFile.size() + 1, 0);  // the name NUL-terminated
  PeDebugDirectoryEntry entry{};
  entry.Type = kPeDebugTypeCodeView;
  entry.SizeOfData = static_cast<uint32_t>(sizeof(CodeViewNb10) + symbolFile.size() + 1);
  // File offsets equal RVAs in these images.
  entry.AddressOfRawData = debugRva + recordAt;
  entry.PointerToRawData = entry.AddressOfRawData;
  std::memcpy(out.data(), &entry, sizeof(entry));
  CodeViewNb10 record{};
  record.Signature = kCodeViewNb10Signature;
  std::memcpy(out.data() + recordAt, &record, sizeof(record));
  std::memcpy(out.data() + nameAt, symbolFile.data(), symbolFile.size());
  return out;
}

// Returns the layout that puts the first section at kSectionRva with every byte at its linked
// address; throws FormatError when ImageBase would fall below 0 or the image grow too large.
PeLayout LayoutFor(const detail::LinkedImage& linked, uint64_t blocksSize, uint64_t debugSize) {
  const uint64_t firstAddress = uint64_t{linked.imageBase} + linked.FirstRva();
  if (firstAddress % kPeSectionAlignment != 0) {
    throw FormatError("first section " + linked.sections.front().name + " at " + Hex(firstAddress) +
                      " is not on the " + std::to_string(kPeSectionAlignment) +
                      "-byte section alignment of a PE32 image");
  }
  if (firstAddress < kSectionRva) {
    throw FormatError("first section " + linked.sections.front().name + " at " + Hex(firstAddress) +
                      " lies below the " + Hex(kSectionRva) +
                      " bytes of PE headers that must precede it");
  }
  PeLayout layout{};
  layout.shift = static_cast<uint32_t>(RvaShift(linked));
  layout.imageBase = static_cast<uint32_t>(firstAddress - kSectionRva);
  const uint64_t dataEnd = linked.DataEnd() + RvaShift(linked);
  const uint64_t relocRva = AlignUp(dataEnd, detail::kRelocationAlignment);
  const uint64_t debugRva = AlignUp(blocksSize == 0 ? dataEnd : relocRva + blocksSize,
                                    kDebugAlignment);
  const uint64_t end = debugRva + debugSize;
  const uint64_t rawSize = AlignUp(end - kSectionRva, kPeSectionAlignment);
  if (kSectionRva + rawSize > detail::kMaxImageSize) {
    throw FormatError("PE32 image would be " + Hex(kSectionRva + rawSize) +
                      " bytes, more than the " + Hex(detail::kMaxImageSize) + " a module may have");
  }
  layout.relocRva = blocksSize == 0 ? 0 : static_cast<uint32_t>(relocRva);
  layout.debugRva = static_cast<uint32_t>(debugRva);
  layout.virtualSize = static_cast<uint32_t>(end - kSectionRva);
  layout.rawSize = static_cast<uint32_t>(rawSize);
  return layout;
}

// Writes the MS-DOS header, the PE signature and file header.
void WriteFileHeaders(std::vector<uint8_t>& out) {
  DosHeader dos{};
  dos.Magic = kDosMagic;
  dos.PeHeaderOffset = kPeHeaderOffset;
  std::memcpy(out.data(), &dos, sizeof(dos));
  PeFileHeader file{};
  file.Signature = kPeSignature;
  file.Machine = kMachineIa32;
  file.NumberOfSections = 1;
  file.SizeOfOptionalHeader = kOptionalHeaderSize;
  file.Characteristics = kPeFileExecutableImage | kPeFileLineNumbersStripped |
                         kPeFileLocalSymbolsStripped | kPeFile32BitMachine;
  std::memcpy(out.data() + kPeHeaderOffset, &file, sizeof(file));
}

// Writes the optional header, its directories (only the base relocations' and the debug
// directory's are set) and the section header.
void WriteImageHeaders(const detail::LinkedImage& linked, const PeLayout& layout,
                       uint32_t blocksSize, std::vector<uint8_t>& out) {
  PeOptionalHeader32 optional{};
  optional.Magic = kPe32Magic;
  optional.SizeOfCode = layout.rawSize;
  optional.AddressOfEntryPoint = linked.entry + layout.shift;
  optional.BaseOfCode = linked.baseOfCode + layout.shift;
  optional.BaseOfData = linked.BaseOfData() == 0 ? 0 : linked.BaseOfData() + layout.shift;
  optional.ImageBase = layout.imageBase;
  optional.SectionAlignment = kPeSectionAlignment;
  optional.FileAlignment = kPeSectionAlignment;
  optional.SizeOfImage = kSectionRva + layout.rawSize;
  optional.SizeOfHeaders = kSectionRva;
  optional.Subsystem = kSubsystemBootServiceDriver;
  optional.NumberOfRvaAndSizes = kPeDirectoryCount;
  std::memcpy(out.data() + kOptionalHeaderOffset, &optional, sizeof(optional));

  const auto setDirectory = [&](uint32_t index, const PeDataDirectory& directory) {
    std::memcpy(
        out.data() + kOptionalHeaderOffset + sizeof(optional) + index * sizeof(PeDataDirectory),
        &directory, sizeof(directory));
  };
  setDirectory(kPeBaseRelocationDirectory, {layout.relocRva, blocksSize});
  setDirectory(kPeDebugDirectory, {layout.debugRva, sizeof(PeDebugDirectoryEntry)});

  SectionHeader section{};
  std::memcpy(section.Name, ".text", 5);
  section.VirtualSize = layout.virtualSize;
  section.VirtualAddress = kSectionRva;
  section.SizeOfRawData = layout.rawSize;
  section.PointerToRawData = kSectionRva;
  section.Characteristics = kCharacteristicsImage;
  std::memcpy(out.data() + kSectionTableOffset, &section, sizeof(section));
}

}  // namespace

// Reads the linked module, lays its one section out after the headers and writes them.
std::vector<uint8_t> ElfToPe32(const std::vector<uint8_t>& elf, const std::string& symbolFile) {
  const detail::LinkedImage linked = detail::ReadLinkedElf(elf);
  const std::vector<uint8_t> blocks =
      detail::BuildRelocationBlocks(linked.sites, static_cast<uint32_t>(RvaShift(linked)));
  const uint64_t debugSize = DebugDirectory(symbolFile, 0).size();
  const PeLayout layout = LayoutFor(linked, blocks.size(), debugSize);
  const std::vector<uint8_t> debug = DebugDirectory(symbolFile, layout.debugRva);

  std::vector<uint8_t> out(kSectionRva + layout.rawSize, 0);
  WriteFileHeaders(out);
  WriteImageHeaders(linked, layout, static_cast<uint32_t>(blocks.size()), out);
  detail::CopySections(linked, kSectionRva, out);
  if (!blocks.empty()) std::memcpy(out.data() + layout.relocRva, blocks.data(), blocks.size());
  std::memcpy(out.data() + layout.debugRva, debug.data(), debug.size());
  return out;
}

}  // namespace image
