// Variable stores of VM firmware: the non-volatile variable volume, the store header inside
// it and the two record layouts (authenticated and plain); reading a store's records and
// appending a record to a copy of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Guid.h"

namespace image {

// Follows the volume header (HeaderLength bytes from the volume's first byte).
struct __attribute__((packed)) VariableStoreHeader {
  Guid Signature;  // which record layout the store holds
  uint32_t Size;   // this header and the records
  uint8_t Format;
  uint8_t State;
  uint16_t Reserved;
  uint32_t Reserved1;
};
static_assert(sizeof(VariableStoreHeader) == 28);
static_assert(offsetof(VariableStoreHeader, Size) == 0x10);
static_assert(offsetof(VariableStoreHeader, Format) == 0x14);
static_assert(offsetof(VariableStoreHeader, State) == 0x15);
static_assert(offsetof(VariableStoreHeader, Reserved) == 0x16);
static_assert(offsetof(VariableStoreHeader, Reserved1) == 0x18);

// A record of the authenticated layout: header, then the UTF-16 name, then the data.
struct __attribute__((packed)) AuthenticatedVariableHeader {
  uint16_t StartId;
  uint8_t State;
  uint8_t Reserved;
  uint32_t Attributes;
  uint64_t MonotonicCount;
  uint8_t TimeStamp[16];
  uint32_t PubKeyIndex;
  uint32_t NameSize;  // bytes, the terminating NUL included
  uint32_t DataSize;
  Guid VendorGuid;
};
static_assert(sizeof(AuthenticatedVariableHeader) == 60);
static_assert(offsetof(AuthenticatedVariableHeader, State) == 0x02);
static_assert(offsetof(AuthenticatedVariableHeader, Attributes) == 0x04);
static_assert(offsetof(AuthenticatedVariableHeader, MonotonicCount) == 0x08);
static_assert(offsetof(AuthenticatedVariableHeader, TimeStamp) == 0x10);
static_assert(offsetof(AuthenticatedVariableHeader, PubKeyIndex) == 0x20);
static_assert(offsetof(AuthenticatedVariableHeader, NameSize) == 0x24);
static_assert(offsetof(AuthenticatedVariableHeader, DataSize) == 0x28);
static_assert(offsetof(AuthenticatedVariableHeader, VendorGuid) == 0x2C);

// A record of the plain layout.
struct __attribute__((packed)) VariableHeader {
  uint16_t StartId;
  uint8_t State;
  uint8_t Reserved;
  uint32_t Attributes;
  uint32_t NameSize;
  uint32_t DataSize;
  Guid VendorGuid;
};
static_assert(sizeof(VariableHeader) == 32);
static_assert(offsetof(VariableHeader, State) == 0x02);
static_assert(offsetof(VariableHeader, Attributes) == 0x04);
static_assert(offsetof(VariableHeader, NameSize) == 0x08);
static_assert(offsetof(VariableHeader, DataSize) == 0x0C);
static_assert(offsetof(VariableHeader, VendorGuid) == 0x10);
static_assert(offsetof(VariableHeader, State) == offsetof(AuthenticatedVariableHeader, State));

// File system of the volume that holds the store: FFF12B8D-7696-4C8B-A985-2747075B4F50.
constexpr Guid kVariableVolumeFileSystemGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// Store signatures: AAF32C78-947B-439A-A180-2E144EC37792 (authenticated records) and
// DDCF3616-3275-4164-98B6-FE85707FFE7D (plain records).
constexpr Guid kAuthenticatedVariableStoreGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
constexpr Guid kVariableStoreGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

constexpr uint8_t kVariableStoreFormatted = 0x5A;
constexpr uint8_t kVariableStoreHealthy = 0xFE;
constexpr uint16_t kVariableStartId = 0x55AA;  // any other value ends the record list
constexpr uint8_t kVariableStateLive = 0x3F;
// Being replaced: the firmware marks the old record so before it writes the new one. With no
// live record of its name it is still the variable (Debian's IA-32 firmware returned such a
// record to a PEIM, and its shell's dmpstore listed it).
constexpr uint8_t kVariableStateInDeletedTransition = 0x3E;
constexpr uint8_t kVariableStateSuperseded = 0x3C;  // a later record replaces this one
constexpr uint32_t kVariableRecordAlignment = 4;

// Record attributes SetVariable writes: non-volatile (which it requires), boot-service and
// runtime access (runtime only with boot-service access). The other bits mark hardware error
// records and authenticated writes, whose records need data no setter here provides.
constexpr uint32_t kVariableNonVolatile = 0x01;
constexpr uint32_t kVariableBootServiceAccess = 0x02;
constexpr uint32_t kVariableRuntimeAccess = 0x04;
constexpr uint32_t kVariableSetAttributes =
    kVariableNonVolatile | kVariableBootServiceAccess | kVariableRuntimeAccess;

// Signature of the fault-tolerant-write working block, 9E58292B-7C68-497D-A0CE-6500FD9F1B95, at
// the start of a block of the variable volume. In the VM firmware's flash layout the variable
// region (the volume header and the store) ends one block before it (that block is the event
// log's): 0x40000 in the 4 MiB images, 0xE000 in the 2 MiB one. The firmware's own variable
// region is that size whatever the store header says; a header whose size ran 4 bytes past it
// made Debian's IA-32 firmware take 58 s to its shell instead of 5 s.
constexpr Guid kFaultTolerantWorkingBlockGuid = {
    0x9E58292B, 0x7C68, 0x497D, {0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95}};

// Free bytes SetVariable leaves in a store unless forced: Debian's VM firmware (IA-32 and x64,
// 2022.11) writes its own variables on a first boot, and with about 0x2D00 bytes free or less
// it never reached its shell (measured under QEMU with scripts/measure-store-threshold; the
// figures are in docs/fwpack.md, "Variable stores").
constexpr uint64_t kBootFreeSpace = 0x4000;

enum class VariableLayout { kAuthenticated, kPlain };

// One record as it lies in the store.
struct StoredVariable {
  uint64_t offset = 0;  // of its header, in the file
  uint8_t state = 0;
  uint32_t attributes = 0;
  Guid guid{};
  std::u16string name;  // without the terminating NUL
  std::vector<uint8_t> data;
  bool Live() const { return state == kVariableStateLive; }
  bool InDeletedTransition() const { return state == kVariableStateInDeletedTransition; }
};

struct VariableStore {
  uint64_t volumeOffset = 0;  // of the volume that holds the store, in the file
  uint64_t headerOffset = 0;  // of the store header, in the file
  uint64_t end = 0;           // first byte past the store, in the file
  VariableLayout layout = VariableLayout::kAuthenticated;
  std::vector<StoredVariable> records;  // in store order, every state
  uint64_t freeOffset = 0;              // where the next record goes, in the file
  // Malformed records, one line each naming the record: a name size that is zero or odd, a
  // name without its terminating NUL, of NULs only or with a NUL inside, a second live record
  // of one name and GUID, a second record in deleted transition of a name and GUID no live
  // record has; and a store header whose size runs past the variable region. A firmware
  // reading such a store finds other variables than listed, or boots it otherwise.
  std::vector<std::string> faults;
};

// The records a firmware's variable service answers with, as indexes into store.records in
// store order: each live record, and each record in deleted transition whose name and GUID no
// live record has.
std::vector<size_t> ReturnedRecords(const VariableStore& store);

// Finds the variable volume in bytes (a store file, or a firmware image that holds one: the
// first volume of that file system on an 8-byte boundary) and reads its store: the volume
// header and its checksum, the store header (known signature, formatted, healthy, inside the
// volume, which lies inside the file), and every record up to the first start id that is not
// kVariableStartId, each of which must lie inside the store; malformed ones are kept in
// faults, as is a store that runs past the variable region where the volume holds a
// fault-tolerant-write working block. Throws FormatError naming the fault.
VariableStore ReadVariableStore(const std::vector<uint8_t>& bytes);

// Why SetVariable refuses to append any record to store, read from bytes, one line each: its
// faults, and free space that is not erased. Empty when it accepts one that fits.
std::vector<std::string> SetRefusals(const std::vector<uint8_t>& bytes, const VariableStore& store);

// Bytes of a variable's data replaced from offset on.
struct BytePatch {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;  // at least one, inside the data
};

// A variable to set: its whole data, or changes to the data it has, or both (the data given,
// then changed).
struct NewVariable {
  std::string name;  // printable ASCII, stored as UTF-16
  Guid guid{};
  // kVariableSetAttributes only, kVariableNonVolatile among them; when absent, those the
  // variable has.
  std::optional<uint32_t> attributes;
  std::vector<uint8_t> data;  // empty: the data the variable has
  std::vector<BytePatch> patches;
};

struct SetVariableOptions {
  bool force = false;  // append even when less than kBootFreeSpace bytes stay free
};

struct SetVariableResult {
  std::vector<uint8_t> bytes;               // the whole file with the records appended
  VariableStore store;                      // as read from bytes
  std::vector<uint64_t> appendedOffsets;    // one record per name and GUID, in first-given order
  std::vector<uint64_t> supersededOffsets;  // earlier returned records of those names and GUIDs
};

// Returns a copy of bytes whose store holds each variable as a new live record in the store's
// own layout (monotonic count, time stamp and key index zero), appended at the free offset in
// the order given, with the earlier record of the same name and GUID the firmware returned
// (ReturnedRecords) marked kVariableStateSuperseded. What a variable "has" is what an earlier
// entry of variables set it to, else that returned record's; several entries of one name and
// GUID make one record. Throws
// FormatError for no variables, a store ReadVariableStore refuses or one with SetRefusals, a
// bad name or attributes, empty data, a change outside the data or to a variable the store
// does not hold, no room for the records, or (unless options.force) less than kBootFreeSpace
// bytes left free after them.
SetVariableResult SetVariables(const std::vector<uint8_t>& bytes,
                               const std::vector<NewVariable>& variables,
                               const SetVariableOptions& options = {});

// The name as UTF-8, each surrogate pair as its code point, anything else as it is (the
// emulated variable service names variables so).
std::string VariableNameUtf8(const std::u16string& name);

// The name for printing: VariableNameUtf8, but a backslash, a control character or an
// unpaired surrogate written as \uXXXX.
std::string VariableNameText(const std::u16string& name);

}  // namespace image
