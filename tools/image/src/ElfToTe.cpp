// Conversion of the linked ELF32 module (module/module.ld, --emit-relocs) to a TE image of
// one section.
#include <cstring>
#include <string>

#include "Bytes.h"
#include "LinkedElf.h"
#include "image/Te.h"

namespace image {

using detail::Hex;

namespace {

// The TE header and the one section header, rounded up to where the section's data starts.
constexpr uint32_t kHeadersSize = (kTeHeaderSize + kSectionHeaderSize + kTeSectionAlignment - 1) /
                                  kTeSectionAlignment * kTeSectionAlignment;

// Returns the StrippedSize that puts the first section's RVA at TE offset kHeadersSize.
uint16_t StrippedSizeFor(const detail::LinkedImage& linked) {
  const int64_t stripped = int64_t{linked.FirstRva()} - kHeadersSize + kTeHeaderSize;
  const std::string first = linked.sections.front().name;
  if (stripped < kTeHeaderSize) {
    throw FormatError("first section " + first + " at RVA " + Hex(linked.FirstRva()) +
                      " leaves no room for the headers (StrippedSize would be " +
                      std::to_string(stripped) + ")");
  }
  if (stripped > 0xFFFF) {
    throw FormatError("StrippedSize " + Hex(stripped) +
                      " does not fit 16 bits (first section at RVA " + Hex(linked.FirstRva()) +
                      ")");
  }
  return static_cast<uint16_t>(stripped);
}

}  // namespace

// Converts the linked ELF32 module to a TE image of one section (see Te.h); throws FormatError.
std::vector<uint8_t> ElfToTe(const std::vector<uint8_t>& elf) {
  const detail::LinkedImage linked = detail::ReadLinkedElf(elf);
  const uint32_t sectionRva = linked.FirstRva();
  const uint16_t stripped = StrippedSizeFor(linked);
  const std::vector<uint8_t> blocks = detail::BuildRelocationBlocks(linked.sites, 0);

  // The relocation blocks, when there are any, end the section.
  const uint64_t dataEnd = linked.DataEnd();
  const uint64_t relocRva = AlignUp(dataEnd, detail::kRelocationAlignment);
  const uint64_t virtualSize = (blocks.empty() ? dataEnd : relocRva + blocks.size()) - sectionRva;
  const uint64_t rawSize = AlignUp(virtualSize, kTeSectionAlignment);
  const uint64_t totalSize = kHeadersSize + rawSize;
  if (totalSize > detail::kMaxImageSize) {
    throw FormatError("TE image would be " + Hex(totalSize) + " bytes, more than the " +
                      Hex(detail::kMaxImageSize) + " a module may have");
  }

  std::vector<uint8_t> out(totalSize, 0);
  TeHeader header{};
  header.Signature = kTeSignature;
  header.Machine = kMachineIa32;
  header.NumberOfSections = 1;
  header.Subsystem = kSubsystemBootServiceDriver;
  header.StrippedSize = stripped;
  header.AddressOfEntryPoint = linked.entry;
  header.BaseOfCode = linked.baseOfCode;
  header.ImageBase = linked.imageBase;
  if (!blocks.empty()) {  // an image without relocations has an empty directory: RVA 0, size 0
    header.BaseRelocationRva = static_cast<uint32_t>(relocRva);
    header.BaseRelocationSize = static_cast<uint32_t>(blocks.size());
  }
  std::memcpy(out.data(), &header, sizeof(header));

  SectionHeader section{};
  std::memcpy(section.Name, ".text", 5);
  section.VirtualSize = static_cast<uint32_t>(virtualSize);
  section.VirtualAddress = sectionRva;
  section.SizeOfRawData = static_cast<uint32_t>(rawSize);
  section.PointerToRawData = sectionRva;  // file alignment equals section alignment
  section.Characteristics = kCharacteristicsImage;
  std::memcpy(out.data() + kTeHeaderSize, &section, sizeof(section));

  // Everything in the section lies at its RVA - StrippedSize + 40, that is kHeadersSize
  // plus its distance from the section's start.
  detail::CopySections(linked, kHeadersSize, out);
  if (!blocks.empty())
    std::memcpy(out.data() + kHeadersSize + (relocRva - sectionRva), blocks.data(), blocks.size());

  TeImage::Parse(out);  // the result must satisfy our own reader
  return out;
}

}  // namespace image
