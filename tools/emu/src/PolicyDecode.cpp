/*
 * Describes the policy records as field tables and copies the records themselves out of guest
 * memory into a Report. Each layout function gives one table of names, offsets, sizes and kinds
 * taken from the record's struct, and AllLayouts puts the six tables in a fixed order for the code
 * that prints them. ReadPolicyRecords starts at the installed descriptor, follows its pointer to
 * the header, and follows the header's pointers to the blocks. A record that cannot be reached
 * stays empty in the Report, and the steps that depend on it are skipped.
 */
#include "emu/PolicyDecode.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "module/policy/PolicyRecords.h"
#include "Layout.h"

namespace emu {
namespace {

// Only arrays and non-arrays can be told apart by type. A guest address such as
// PpiDescriptor::Guid is a plain uint32_t and would come out as Integer, so pointers are listed
// with POINTER instead.
template <typename Member>
constexpr FieldKind KindOf() {
  return std::is_array_v<Member> ? FieldKind::Bytes : FieldKind::Integer;
}

// The struct supplies the name, offset and size, so a table follows its record when a member moves
// or changes size. FIELD(PpiDescriptor, Flags) gives "Flags", offset 0, size 4, Integer. Renaming
// a member also renames it in the text and JSON output.
#define FIELD(Record, Member) \
  Field { #Member, offsetof(Record, Member), sizeof(Record::Member), KindOf<decltype(Record::Member)>() }
// Same as FIELD but with the kind stated by hand: POINTER(PpiDescriptor, Ppi) gives offset 8, size
// 4, Pointer.
#define POINTER(Record, Member) \
  Field { #Member, offsetof(Record, Member), sizeof(Record::Member), FieldKind::Pointer }

// Copies rather than casts because a packed record may hold the value at any alignment. The bytes
// are taken in host order, so this needs a little-endian host, and the caller must ensure that
// offset + 4 lies within the vector.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references and
// pointers to it, such as those in AllLayouts, stay valid.
const RecordLayout& DescriptorLayout() {
  static const RecordLayout layout{"descriptor", "EFI_PEI_PPI_DESCRIPTOR", sizeof(PpiDescriptor),
                                   {FIELD(PpiDescriptor, Flags), POINTER(PpiDescriptor, Guid),
                                    POINTER(PpiDescriptor, Ppi)}};
  return layout;
}

// The five pointers here are the ones ReadPolicyRecords follows. The key "header" must match a
// branch of RecordByKey, which finds the record for a layout by that text.
const RecordLayout& HeaderLayout() {
  static const RecordLayout layout{
      "header", "MemoryInitPolicyPpi", sizeof(MemoryInitPolicyPpi),
      {FIELD(MemoryInitPolicyPpi, Byte00), POINTER(MemoryInitPolicyPpi, Platform),
       POINTER(MemoryInitPolicyPpi, Mode), POINTER(MemoryInitPolicyPpi, Memory),
       POINTER(MemoryInitPolicyPpi, Array), POINTER(MemoryInitPolicyPpi, S3RestoreBuffer),
       FIELD(MemoryInitPolicyPpi, Byte15), FIELD(MemoryInitPolicyPpi, Byte16)}};
  return layout;
}

// BoardTable and PciConfigWindowBase are listed with FIELD, so they are shown as bare numbers and
// are not followed.
const RecordLayout& PlatformLayout() {
  static const RecordLayout layout{
      "platform", "PlatformBlock", sizeof(PlatformBlock),
      {FIELD(PlatformBlock, BoardTable), FIELD(PlatformBlock, Dword04), FIELD(PlatformBlock, Dword08),
       FIELD(PlatformBlock, Dword0C), FIELD(PlatformBlock, PciConfigWindowBase), FIELD(PlatformBlock, Dword14),
       FIELD(PlatformBlock, Dword18), FIELD(PlatformBlock, Dword1C), FIELD(PlatformBlock, Dword20),
       FIELD(PlatformBlock, Byte24), FIELD(PlatformBlock, Word25), FIELD(PlatformBlock, Byte27),
       FIELD(PlatformBlock, Array28), FIELD(PlatformBlock, Byte2C), FIELD(PlatformBlock, Byte2D)}};
  return layout;
}

const RecordLayout& ModeLayout() {
  static const RecordLayout layout{
      "mode", "ModeBlock", sizeof(ModeBlock),
      {FIELD(ModeBlock, Word00), FIELD(ModeBlock, Option02), FIELD(ModeBlock, Option04),
       FIELD(ModeBlock, ModeFlag05), FIELD(ModeBlock, ModeFlag06), FIELD(ModeBlock, ModeFlag07),
       FIELD(ModeBlock, Option08)}};
  return layout;
}

const RecordLayout& MemoryLayout() {
  static const RecordLayout layout{
      "memory", "MemoryBlock", sizeof(MemoryBlock),
      {FIELD(MemoryBlock, Byte00),  FIELD(MemoryBlock, MemoryFrequency), FIELD(MemoryBlock, Unwritten03),
       FIELD(MemoryBlock, Byte05),  FIELD(MemoryBlock, Dword06),  FIELD(MemoryBlock, Byte0A),
       FIELD(MemoryBlock, Byte0B),  FIELD(MemoryBlock, Byte0C),   FIELD(MemoryBlock, Word0D),
       FIELD(MemoryBlock, Option0F), FIELD(MemoryBlock, Option10), FIELD(MemoryBlock, Byte11),
       FIELD(MemoryBlock, Byte12),  FIELD(MemoryBlock, Word13),   FIELD(MemoryBlock, Byte15),
       FIELD(MemoryBlock, Byte16),  FIELD(MemoryBlock, Byte17),   FIELD(MemoryBlock, Word18),
       FIELD(MemoryBlock, Word1A),  FIELD(MemoryBlock, Byte1C),   FIELD(MemoryBlock, Byte1D),
       FIELD(MemoryBlock, Byte1E),  FIELD(MemoryBlock, Byte1F),   FIELD(MemoryBlock, Word20),
       FIELD(MemoryBlock, Byte22),  FIELD(MemoryBlock, Byte23),   FIELD(MemoryBlock, Byte24),
       FIELD(MemoryBlock, Byte25),  FIELD(MemoryBlock, Byte26),   FIELD(MemoryBlock, Byte27),
       FIELD(MemoryBlock, Byte28),  FIELD(MemoryBlock, Byte29),   FIELD(MemoryBlock, Byte2A),
       FIELD(MemoryBlock, Byte2B),  FIELD(MemoryBlock, Byte2C),   FIELD(MemoryBlock, Byte2D),
       FIELD(MemoryBlock, Byte2E),  FIELD(MemoryBlock, Byte2F),   FIELD(MemoryBlock, Byte30),
       FIELD(MemoryBlock, S3RestoreDataLow), FIELD(MemoryBlock, Byte35), FIELD(MemoryBlock, Dword36),
       FIELD(MemoryBlock, Dword3A), FIELD(MemoryBlock, Byte3E),   FIELD(MemoryBlock, Byte3F),
       FIELD(MemoryBlock, Byte40),  FIELD(MemoryBlock, Byte41),   FIELD(MemoryBlock, Dword42),
       FIELD(MemoryBlock, Byte46),  FIELD(MemoryBlock, Byte47),   FIELD(MemoryBlock, S3RestoreDataHigh),
       FIELD(MemoryBlock, Byte4C),  FIELD(MemoryBlock, Byte4D),   FIELD(MemoryBlock, Byte4E)}};
  return layout;
}

// Members that are C arrays become byte lists through KindOf, so FIELD serves for both sorts and
// no entry has to state its kind.
const RecordLayout& ArrayLayout() {
  static const RecordLayout layout{
      "array", "ArrayBlock", sizeof(ArrayBlock),
      {FIELD(ArrayBlock, Option00), FIELD(ArrayBlock, Option01), FIELD(ArrayBlock, Option02),
       FIELD(ArrayBlock, Option03), FIELD(ArrayBlock, Options04), FIELD(ArrayBlock, Byte08),
       FIELD(ArrayBlock, Array09),  FIELD(ArrayBlock, Array19),  FIELD(ArrayBlock, Option29),
       FIELD(ArrayBlock, Byte2A),   FIELD(ArrayBlock, Byte2B),   FIELD(ArrayBlock, Byte2C),
       FIELD(ArrayBlock, Word2D),   FIELD(ArrayBlock, Byte2F),   FIELD(ArrayBlock, Byte30),
       FIELD(ArrayBlock, Byte31),   FIELD(ArrayBlock, Array32),  FIELD(ArrayBlock, Dword35),
       FIELD(ArrayBlock, Dword39),  FIELD(ArrayBlock, Dword3D),  FIELD(ArrayBlock, Word41),
       FIELD(ArrayBlock, Word43),   FIELD(ArrayBlock, Word45),   FIELD(ArrayBlock, Word47),
       FIELD(ArrayBlock, Word49),   FIELD(ArrayBlock, Word4B),   FIELD(ArrayBlock, Array4D),
       FIELD(ArrayBlock, Byte5D),   FIELD(ArrayBlock, Byte5E),   FIELD(ArrayBlock, Byte5F),
       FIELD(ArrayBlock, Byte60),   FIELD(ArrayBlock, Byte61),   FIELD(ArrayBlock, Byte62),
       FIELD(ArrayBlock, Byte63)}};
  return layout;
}

// FormatReadable pairs this list by index with its own list of records, so a change of order or a
// new layout must be made in both places.
const std::vector<const RecordLayout*>& AllLayouts() {
  static const std::vector<const RecordLayout*> layouts{&DescriptorLayout(), &HeaderLayout(),
                                                        &PlatformLayout(),   &ModeLayout(),
                                                        &MemoryLayout(),     &ArrayLayout()};
  return layouts;
}

// Works in stages and returns at the first link that breaks: without a descriptor nothing else is
// read, and without a header no block is. After the header the blocks are independent, so one
// missing block does not keep the others from being read.
void ReadPolicyRecords(uint32_t descriptor, const GuestView& guest, Report& report) {
  auto read = [&guest](uint32_t address, uint32_t length) -> std::optional<Record> {
    std::optional<std::vector<uint8_t>> bytes = guest.read(address, length);
    if (!bytes) return std::nullopt;
    return Record{address, std::move(*bytes)};
  };
  Records& r = report.records;
  r.descriptor = read(descriptor, sizeof(PpiDescriptor));
  if (!r.descriptor) return;
  uint32_t guidAddress = Le32(r.descriptor->bytes, offsetof(PpiDescriptor, Guid));
  // An unreadable GUID only leaves descriptorGuid unset; the header is still followed.
  if (std::optional<std::vector<uint8_t>> guid = guest.read(guidAddress, sizeof(Guid))) {
    report.descriptorGuid.emplace();
    std::memcpy(&*report.descriptorGuid, guid->data(), sizeof(Guid));
  }
  uint32_t header = Le32(r.descriptor->bytes, offsetof(PpiDescriptor, Ppi));
  // Stored before the read, so the report shows where the descriptor pointed even when no header
  // can be read there.
  report.headerAddress = header;
  r.header = read(header, sizeof(MemoryInitPolicyPpi));
  if (!r.header) return;

  // A block is taken only where a pool block starts, and is read at its record size.
  auto block = [&](size_t pointerOffset, std::optional<uint32_t> size) -> std::optional<Record> {
    uint32_t address = Le32(r.header->bytes, pointerOffset);
    std::optional<uint32_t> blockSize = guest.poolBlock(address);
    // A null pointer, or an address for which the guest reports no pool block, gives no record.
    if (address == 0 || !blockSize) return std::nullopt;
    return read(address, size.value_or(*blockSize));
  };
  r.platform = block(offsetof(MemoryInitPolicyPpi, Platform), sizeof(PlatformBlock));
  r.mode = block(offsetof(MemoryInitPolicyPpi, Mode), sizeof(ModeBlock));
  r.memory = block(offsetof(MemoryInitPolicyPpi, Memory), sizeof(MemoryBlock));
  r.array = block(offsetof(MemoryInitPolicyPpi, Array), sizeof(ArrayBlock));
  // The buffer has no record type to give a size, so it is read at the size of its pool block.
  r.s3Buffer = block(offsetof(MemoryInitPolicyPpi, S3RestoreBuffer), std::nullopt);
}

}  // namespace emu
