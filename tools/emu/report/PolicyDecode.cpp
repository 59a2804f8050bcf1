// The field tables built from the shared record declarations, and the walk from the installed
// descriptor to each record in guest memory.
#include "emu/report/PolicyDecode.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "emu/base/PpiDescriptor.h"
#include "module/policy/PolicyRecords.h"

namespace emu {
namespace {

// The decoder's field tables come from the records' own field lists.
#define DECODE_FIELD(Offset, Type, Name) Field{#Name, Offset, sizeof(Type), FieldKind::Integer},
// The size covers the whole array: 4 elements of 2 bytes make one field of 8 bytes, shown as a
// byte list.
#define DECODE_ARRAY(Offset, Type, Name, Count) \
  Field{#Name, Offset, sizeof(Type) * (Count), FieldKind::Bytes},
// Guest pointers take 4 bytes whatever the host's pointer size, hence uint32_t.
#define DECODE_POINTER(Offset, Name) Field{#Name, Offset, sizeof(uint32_t), FieldKind::Pointer},
// Hands the three macros above to a record's field list, which applies one of them to each member.
// The commas they end in are valid in the braced list.
#define DECODE_FIELDS(Fields) \
  { Fields(DECODE_FIELD, DECODE_ARRAY, DECODE_POINTER) }

// The record's layout with the unit of its fields that have one.
RecordLayout WithUnits(RecordLayout layout,
                       std::initializer_list<std::pair<const char*, const char*>> units) {
  // Names are compared as text, not by address. A unit whose name matches no field is dropped
  // silently, so a renamed field loses its unit without an error.
  for (Field& f : layout.fields)
    for (const auto& [name, unit] : units)
      if (std::string_view(f.name) == name) f.unit = unit;
  return layout;
}

// Copying the bytes allows an unaligned offset. The caller must make sure that four bytes are
// there.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

}  // namespace

// Lists its fields by hand with offsetof, unlike the policy records, whose tables expand from
// their field lists. The static is built on first use and stays at one address, which AllLayouts
// relies on.
const RecordLayout& DescriptorLayout() {
  static const RecordLayout layout{
      "descriptor",
      "EFI_PEI_PPI_DESCRIPTOR",
      sizeof(PpiDescriptor),
      {{"Flags", offsetof(PpiDescriptor, Flags), 4, FieldKind::Integer},
       {"Guid", offsetof(PpiDescriptor, Guid), 4, FieldKind::Pointer},
       {"Ppi", offsetof(PpiDescriptor, Ppi), 4, FieldKind::Pointer}}};
  return layout;
}

// The key ties the layout to its record: both reports pass it to RecordByKey, so the two must
// agree.
const RecordLayout& HeaderLayout() {
  static const RecordLayout layout{"header", "MemoryInitPolicyPpi", sizeof(MemoryInitPolicyPpi),
                                   DECODE_FIELDS(MEMORY_INIT_POLICY_PPI_FIELDS)};
  return layout;
}

const RecordLayout& PlatformLayout() {
  static const RecordLayout layout{"platform", "PlatformBlock", sizeof(PlatformBlock),
                                   DECODE_FIELDS(PLATFORM_BLOCK_FIELDS)};
  return layout;
}

const RecordLayout& ModeLayout() {
  static const RecordLayout layout{"mode", "ModeBlock", sizeof(ModeBlock),
                                   DECODE_FIELDS(MODE_BLOCK_FIELDS)};
  return layout;
}

const RecordLayout& MemoryLayout() {
  // The memory frequency is a data rate (0 when no rate was chosen).
  static const RecordLayout layout =
      WithUnits({"memory", "MemoryBlock", sizeof(MemoryBlock), DECODE_FIELDS(MEMORY_BLOCK_FIELDS)},
                {{"MemoryFrequency", "MT/s"}});
  return layout;
}

const RecordLayout& ArrayLayout() {
  static const RecordLayout layout{"array", "ArrayBlock", sizeof(ArrayBlock),
                                   DECODE_FIELDS(ARRAY_BLOCK_FIELDS)};
  return layout;
}

// This order is also the order of the records in the readable report. The S3 buffer has no layout
// and is reported on its own.
const std::vector<const RecordLayout*>& AllLayouts() {
  static const std::vector<const RecordLayout*> layouts{&DescriptorLayout(), &HeaderLayout(),
                                                        &PlatformLayout(),   &ModeLayout(),
                                                        &MemoryLayout(),     &ArrayLayout()};
  return layouts;
}

// Follows the descriptor to the header and the header to its blocks, filling the report on the
// way. An unreadable descriptor or header ends the walk, and what was found before it stays in the
// report.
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
  // An unreadable GUID only leaves descriptorGuid empty; the walk goes on, since the header is
  // reached through another pointer.
  if (std::optional<std::vector<uint8_t>> guid = guest.read(guidAddress, sizeof(Guid))) {
    report.descriptorGuid.emplace();
    std::memcpy(&*report.descriptorGuid, guid->data(), sizeof(Guid));
  }
  uint32_t header = Le32(r.descriptor->bytes, offsetof(PpiDescriptor, Ppi));
  // Stored before the read, so that the report shows the address even when no header can be read
  // there.
  report.headerAddress = header;
  r.header = read(header, sizeof(MemoryInitPolicyPpi));
  if (!r.header) return;

  // A block is taken only where a pool block starts, and is read at its record size.
  auto block = [&](size_t pointerOffset, std::optional<uint32_t> size) -> std::optional<Record> {
    // The pointer comes from the header's copied bytes, so this may run only after the header was
    // read.
    uint32_t address = Le32(r.header->bytes, pointerOffset);
    std::optional<uint32_t> blockSize = guest.poolBlock(address);
    // A null pointer means the block is absent, even if the pool lookup should answer for address
    // 0.
    if (address == 0 || !blockSize) return std::nullopt;
    return read(address, size.value_or(*blockSize));
  };
  r.platform = block(offsetof(MemoryInitPolicyPpi, Platform), sizeof(PlatformBlock));
  r.mode = block(offsetof(MemoryInitPolicyPpi, Mode), sizeof(ModeBlock));
  r.memory = block(offsetof(MemoryInitPolicyPpi, Memory), sizeof(MemoryBlock));
  r.array = block(offsetof(MemoryInitPolicyPpi, Array), sizeof(ArrayBlock));
  // The restore buffer has no fixed record size, so passing none makes the read use the pool
  // block's own size.
  r.s3Buffer = block(offsetof(MemoryInitPolicyPpi, S3RestoreBuffer), std::nullopt);
}

}  // namespace emu
