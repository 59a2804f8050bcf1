// Variable stores: finding the variable volume, reading the store's records, appending one.
#include "image/VariableStore.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "Bytes.h"
#include "image/Utf8.h"
#include "image/Volume.h"

namespace image {

using detail::InBounds;
using detail::ReadAt;
using detail::Sum16;

namespace {

// Offset of a volume header's file-system GUID and signature.
constexpr uint64_t kFvFileSystemAt = offsetof(FvHeader, FileSystemGuid);
constexpr uint64_t kFvSignatureAt = offsetof(FvHeader, Signature);
constexpr uint64_t kVolumeScanStep = 8;

// True when a volume header of the variable file system starts at offset.
bool IsVariableVolumeAt(const std::vector<uint8_t>& bytes, uint64_t offset) {
  // Reads without a bounds check, so the caller must know that the bytes up to the end of the
  // signature lie in the file. The GUID comes before the signature in a volume header, so that one
  // bound covers both reads.
  uint32_t signature;
  std::memcpy(&signature, bytes.data() + offset + kFvSignatureAt, sizeof signature);
  return signature == kFvSignature &&
         std::memcmp(bytes.data() + offset + kFvFileSystemAt, &kVariableVolumeFileSystemGuid,
                     sizeof(Guid)) == 0;
}

// The offset of the first variable volume in bytes, on an 8-byte boundary.
uint64_t FindVariableVolume(const std::vector<uint8_t>& bytes) {
  // The bound asks only for the bytes up to the end of the signature, not for a whole header. A
  // volume cut off later in its header is therefore still found, and CheckVariableVolume reports
  // it as truncated instead of this function reporting none at all.
  for (uint64_t at = 0; InBounds(bytes.size(), at, kFvSignatureAt + 4); at += kVolumeScanStep) {
    // The first match is final: if CheckVariableVolume then refuses it, the search does not go on
    // to a later volume.
    if (IsVariableVolumeAt(bytes, at)) return at;
  }
  throw FormatError("no variable store: no volume of file system " +
                    GuidText(kVariableVolumeFileSystemGuid) + " in the file");
}

// Reads and checks the header of the volume at offset: inside the file, its header length
// and checksum.
FvHeader CheckVariableVolume(const std::vector<uint8_t>& bytes, uint64_t offset) {
  const std::string where = "variable volume at " + Hex(offset);
  if (!InBounds(bytes.size(), offset, sizeof(FvHeader))) {
    throw FormatError(where + ": truncated, the file ends inside its header");
  }
  const FvHeader fv = ReadAt<FvHeader>(bytes, offset, "volume header");
  // The declared length is tested before the header length because the next check bounds
  // HeaderLength by FvLength. Together they keep the checksum below from reading past the end of
  // the file.
  if (!InBounds(bytes.size(), offset, fv.FvLength)) {
    throw FormatError(where + ": truncated, it declares " + Hex(fv.FvLength) +
                      " bytes and the file holds " + Hex(bytes.size() - offset) + " from there");
  }
  // The length must be even because the checksum adds up 16-bit words.
  if (fv.HeaderLength < sizeof(FvHeader) || fv.HeaderLength > fv.FvLength ||
      fv.HeaderLength % 2 != 0) {
    throw FormatError(where + ": header length " + Hex(fv.HeaderLength) + " does not fit");
  }
  // The stored checksum is itself one of the words summed, chosen so that an intact header adds up
  // to 0 modulo 0x10000.
  if (Sum16(bytes.data() + offset, fv.HeaderLength) != 0) {
    throw FormatError(where + ": header checksum is wrong");
  }
  return fv;
}

// The fields of a record header the reader uses, whichever layout the store has.
struct RecordHeader {
  uint8_t state;
  uint32_t attributes;
  uint32_t nameSize;
  uint32_t dataSize;
  Guid guid;
};

// Also the distance from a record's first byte to its name. It must equal the size of what
// NewHeader writes for the same layout, or appended records could not be read back.
uint32_t RecordHeaderSize(VariableLayout layout) {
  return layout == VariableLayout::kAuthenticated ? sizeof(AuthenticatedVariableHeader)
                                                  : sizeof(VariableHeader);
}

// Works for both layouts because their header types use the same field names; whatever else a
// header holds is dropped here.
template <typename Header>
RecordHeader ReadHeader(const std::vector<uint8_t>& bytes, uint64_t offset) {
  const auto h = ReadAt<Header>(bytes, offset, "variable record");
  return {h.State, h.Attributes, h.NameSize, h.DataSize, h.VendorGuid};
}

RecordHeader ReadRecordHeader(const std::vector<uint8_t>& bytes, uint64_t offset,
                              VariableLayout layout) {
  return layout == VariableLayout::kAuthenticated
             ? ReadHeader<AuthenticatedVariableHeader>(bytes, offset)
             : ReadHeader<VariableHeader>(bytes, offset);
}

// The name's UTF-16 units as stored, its NUL included.
std::u16string ReadName(const std::vector<uint8_t>& bytes, uint64_t offset, uint32_t size) {
  // An odd size is rounded down: 7 bytes give 3 units, and the copy below then takes 6 bytes. The
  // odd byte is left out here and reported by NameFault.
  std::u16string name(size / 2, u'\0');
  std::memcpy(name.data(), bytes.data() + offset, name.size() * 2);
  return name;
}

// What is wrong with a record's name of nameSize bytes read as stored, or "" when nothing.
std::string NameFault(uint32_t nameSize, const std::u16string& stored) {
  // The order matters. Sizes 0 and 1 both give an empty string, on which back() would be
  // undefined, and the first two tests return before it is reached.
  if (nameSize == 0) return "its name size is 0";
  if (nameSize % 2 != 0) return "its name size " + Hex(nameSize) + " is odd (names are UTF-16)";
  if (stored.back() != u'\0') return "its name has no terminating NUL";
  const size_t nul = stored.find(u'\0');
  if (nul == 0) return "its name is NULs only";
  // The first NUL must be the last unit. "AB" with its NUL has size 3 and the NUL at index 2, so 2
  // + 1 == 3 passes; "A", NUL, "B", NUL has it at index 1, and 1 + 1 != 4 is a fault.
  if (nul + 1 != stored.size()) return "its name holds a NUL before its end";
  return "";
}

// A record's name and GUID as one key.
std::u16string VariableKey(const StoredVariable& v) {
  std::u16string key = v.name;
  key += u'\0';
  char16_t guid[sizeof(Guid) / sizeof(char16_t)];
  std::memcpy(guid, &v.guid, sizeof guid);
  key.append(guid, std::size(guid));
  return key;
}

// The names and GUIDs of the store's live records.
std::set<std::u16string> LiveKeys(const VariableStore& store) {
  std::set<std::u16string> keys;
  for (const StoredVariable& v : store.records) {
    if (v.Live()) keys.insert(VariableKey(v));
  }
  return keys;
}

// Adds to store.faults each live record that repeats the name and GUID of an earlier live one,
// and each record in deleted transition that repeats an earlier one of a name and GUID no live
// record has: which of them a firmware returns is not known.
void FindRepeatedRecords(VariableStore& store) {
  const std::set<std::u16string> live = LiveKeys(store);
  std::map<std::u16string, uint64_t> firstLive, firstTransition;
  for (const StoredVariable& v : store.records) {
    const std::u16string key = VariableKey(v);
    const bool transition = v.InDeletedTransition() && live.count(key) == 0;
    if (!v.Live() && !transition) continue;
    const auto [first, added] = (transition ? firstTransition : firstLive).emplace(key, v.offset);
    if (added) continue;
    store.faults.push_back(
        "variable record at " + Hex(v.offset) + ": a second " +
        (transition ? "record in deleted transition (and none live)" : "live record") + " of " +
        VariableNameText(v.name) + " " + GuidText(v.guid) + " (the first at " + Hex(first->second) +
        ")");
  }
}

// The end of the variable region in the file: one block before the fault-tolerant-write
// working block, sought at each block of the volume (the block map's first length); none when
// the volume holds no such block.
std::optional<uint64_t> VariableRegionEnd(const std::vector<uint8_t>& bytes, uint64_t volume,
                                          const FvHeader& fv) {
  if (fv.HeaderLength < sizeof(FvHeader) + sizeof(FvBlockMapEntry)) return std::nullopt;
  const auto map = ReadAt<FvBlockMapEntry>(bytes, volume + sizeof(FvHeader), "block map");
  if (map.Length == 0) return std::nullopt;
  for (uint64_t at = map.Length; InBounds(fv.FvLength, at, sizeof(Guid)); at += map.Length) {
    if (std::memcmp(bytes.data() + volume + at, &kFaultTolerantWorkingBlockGuid, sizeof(Guid)) ==
        0) {
      return volume + at - map.Length;
    }
  }
  return std::nullopt;
}

// Reads the records from the first one after the store header up to the list's end.
void ReadRecords(const std::vector<uint8_t>& bytes, VariableStore& store) {
  uint64_t at = AlignUp(store.headerOffset + sizeof(VariableStoreHeader), kVariableRecordAlignment);
  const uint32_t headerSize = RecordHeaderSize(store.layout);
  while (InBounds(store.end, at, sizeof(uint16_t))) {
    uint16_t startId;
    std::memcpy(&startId, bytes.data() + at, sizeof startId);
    if (startId != kVariableStartId) break;
    const std::string where = "variable record at " + Hex(at);
    if (!InBounds(store.end, at, headerSize)) {
      throw FormatError(where + ": its header runs past the end of the store at " + Hex(store.end));
    }
    const RecordHeader h = ReadRecordHeader(bytes, at, store.layout);
    const uint64_t nameAt = at + headerSize;
    const uint64_t dataAt = nameAt + h.nameSize;
    if (!InBounds(store.end, nameAt, h.nameSize) || !InBounds(store.end, dataAt, h.dataSize)) {
      throw FormatError(where + ": its name (" + Hex(h.nameSize) + " bytes) and data (" +
                        Hex(h.dataSize) + " bytes) run past the end of the store at " +
                        Hex(store.end));
    }
    StoredVariable v;
    v.offset = at;
    v.state = h.state;
    v.attributes = h.attributes;
    v.guid = h.guid;
    v.name = ReadName(bytes, nameAt, h.nameSize);
    if (const std::string fault = NameFault(h.nameSize, v.name); !fault.empty()) {
      store.faults.push_back(where + ": " + fault);
    }
    v.name.resize(std::min(v.name.find(u'\0'), v.name.size()));
    v.data.assign(bytes.begin() + dataAt, bytes.begin() + dataAt + h.dataSize);
    store.records.push_back(std::move(v));
    at = AlignUp(dataAt + h.dataSize, kVariableRecordAlignment);
  }
  store.freeOffset = std::min(at, store.end);
  FindRepeatedRecords(store);
}

std::u16string Utf16Name(const std::string& name) {
  if (name.empty()) throw FormatError("the variable name is empty");
  std::u16string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7E) {
      throw FormatError("variable name \"" + name +
                        "\" holds a character other than printable ASCII");
    }
    // Printable ASCII codes have the same values as UTF-16 units, so widening each byte is the
    // whole conversion. As a result, a stored variable with other characters in its name can be
    // read but not set.
    out += static_cast<char16_t>(c);
  }
  return out;
}

// Refuses attributes SetVariable does not write (see kVariableSetAttributes).
void CheckAttributes(uint32_t attributes) {
  const std::string what = "attributes " + Hex(attributes, 8);
  const std::string accepted =
      "; accepted: 0x01 non-volatile (required), 0x02 boot-service access, 0x04 runtime access "
      "(with 0x02)";
  // Tested first so that the message can show just the offending bits.
  if (attributes & ~kVariableSetAttributes) {
    throw FormatError(what + " hold bits other than those a plain variable record carries (" +
                      Hex(attributes & ~kVariableSetAttributes, 8) + ")" + accepted);
  }
  if ((attributes & kVariableNonVolatile) == 0) {
    throw FormatError(
        what + " lack non-volatile (0x01): the store holds only non-volatile variables" + accepted);
  }
  // With non-volatile present, 0x03 and 0x07 pass, while 0x05 is refused here because it has 0x04
  // without 0x02.
  if ((attributes & kVariableRuntimeAccess) && !(attributes & kVariableBootServiceAccess)) {
    throw FormatError(what + " give runtime access without boot-service access" + accepted);
  }
}

// A variable as its new record will hold it.
struct Setting {
  std::u16string name;
  Guid guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// The header of a live record of v; every other field zero.
template <typename Header>
std::vector<uint8_t> NewHeader(const Setting& v, uint32_t nameSize) {
  Header h{};
  h.StartId = kVariableStartId;
  h.State = kVariableStateLive;
  h.Attributes = v.attributes;
  h.NameSize = nameSize;
  // The name size includes the NUL and comes from the caller, while the data size is taken from v,
  // so both agree with the bytes BuildRecord appends.
  h.DataSize = static_cast<uint32_t>(v.data.size());
  h.VendorGuid = v.guid;
  const auto* b = reinterpret_cast<const uint8_t*>(&h);
  return {b, b + sizeof h};
}

// The record's bytes in the store's layout: header, name with its NUL, data.
std::vector<uint8_t> BuildRecord(const Setting& v, VariableLayout layout) {
  // Counts the NUL, two bytes per unit: a 4-character name takes (4 + 1) * 2 = 10 bytes. c_str()
  // below guarantees that the terminating unit is there to copy.
  const uint32_t nameSize = static_cast<uint32_t>((v.name.size() + 1) * 2);
  std::vector<uint8_t> record = layout == VariableLayout::kAuthenticated
                                    ? NewHeader<AuthenticatedVariableHeader>(v, nameSize)
                                    : NewHeader<VariableHeader>(v, nameSize);
  const auto* n = reinterpret_cast<const uint8_t*>(v.name.c_str());
  record.insert(record.end(), n, n + nameSize);
  // Data follows the name with no padding, which is where ReadRecords looks for it (nameAt +
  // nameSize). Alignment applies only between records and is left to SetVariables.
  record.insert(record.end(), v.data.begin(), v.data.end());
  return record;
}

// Throws FormatError with the first of SetRefusals, and how many more there are.
void RefuseFaultyStore(const std::vector<uint8_t>& bytes, const VariableStore& store) {
  const std::vector<std::string> refusals = SetRefusals(bytes, store);
  if (refusals.empty()) return;
  // Only the first refusal is spelled out; three of them end in "(and 2 more faults)".
  throw FormatError(refusals.front() +
                    (refusals.size() > 1
                         ? " (and " + std::to_string(refusals.size() - 1) + " more faults)"
                         : ""));
}

// Writes each patch over data; label names the variable.
void ApplyPatches(const std::vector<BytePatch>& patches, const std::string& label,
                  std::vector<uint8_t>& data) {
  // Patches apply in order, so where two overlap the later one wins. They overwrite and never
  // lengthen: on 8 bytes of data, 2 bytes at offset 6 fit, and 3 bytes there throw.
  for (const BytePatch& p : patches) {
    const std::string change = label + ": the change at " + Hex(p.offset);
    if (p.bytes.empty()) throw FormatError(change + " holds no bytes");
    if (!InBounds(data.size(), p.offset, p.bytes.size())) {
      throw FormatError(change + " (" + Hex(p.bytes.size()) + " bytes) runs past the end of its " +
                        Hex(data.size()) + " bytes of data");
    }
    std::copy(p.bytes.begin(), p.bytes.end(), data.begin() + p.offset);
  }
}

// Adds v to settings, or merges it into the earlier setting of its name and GUID: what it
// leaves out comes from that setting, else from the store's live record of it.
void AddSetting(const VariableStore& store, const NewVariable& v, std::vector<Setting>& settings) {
  const std::u16string name = Utf16Name(v.name);
  const std::string label = "variable " + v.name + " " + GuidText(v.guid);
  const auto same = [&](const auto& x) { return x.name == name && x.guid == v.guid; };
  auto earlier = std::find_if(settings.begin(), settings.end(), same);
  const StoredVariable* stored = nullptr;
  for (size_t i : ReturnedRecords(store)) {
    if (same(store.records[i])) stored = &store.records[i];
  }
  Setting setting{name, v.guid, v.attributes.value_or(0), v.data};
  if (earlier != settings.end() || stored) {
    const bool fromEarlier = earlier != settings.end();
    if (!v.attributes) setting.attributes = fromEarlier ? earlier->attributes : stored->attributes;
    if (v.data.empty()) setting.data = fromEarlier ? earlier->data : stored->data;
  } else if (!v.attributes || v.data.empty()) {
    throw FormatError(label + ": the store does not hold it, so give its attributes and data");
  }
  CheckAttributes(setting.attributes);
  ApplyPatches(v.patches, label, setting.data);
  if (earlier != settings.end()) {
    *earlier = std::move(setting);
  } else {
    settings.push_back(std::move(setting));
  }
}

// name as UTF-8, a surrogate pair as its code point; with escape, a backslash, a control
// character or an unpaired surrogate as \uXXXX instead.
std::string Utf8(const std::u16string& name, bool escape) {
  std::string text;
  for (size_t i = 0; i < name.size(); ++i) {
    uint32_t cp = name[i];
    const bool high = cp >= 0xD800 && cp < 0xDC00;
    if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
      // A pair carries 10 bits in each unit, counted from 0x10000: D83D DE00 gives 0x10000 + (0x3D
      // << 10) + 0x200 = 0x1F600. The increment consumes the low half so the loop does not see it
      // again.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (name[++i] - 0xDC00);
    } else if (escape && (cp < 0x20 || cp == 0x7F || cp == '\\' || (cp >= 0xD800 && cp < 0xE000))) {
      text += "\\u" + Hex(cp, 4).substr(2);
      continue;
    }
    AppendUtf8(text, cp);
  }
  return text;
}

}  // namespace

VariableStore ReadVariableStore(const std::vector<uint8_t>& bytes) {
  VariableStore store;
  store.volumeOffset = FindVariableVolume(bytes);
  const FvHeader fv = CheckVariableVolume(bytes, store.volumeOffset);
  store.headerOffset = store.volumeOffset + fv.HeaderLength;
  const uint64_t volumeEnd = store.volumeOffset + fv.FvLength;
  const std::string where = "variable store at " + Hex(store.headerOffset);
  if (!InBounds(volumeEnd, store.headerOffset, sizeof(VariableStoreHeader))) {
    throw FormatError(where + ": its header runs past the end of the volume");
  }
  const auto header = ReadAt<VariableStoreHeader>(bytes, store.headerOffset, "store header");
  if (header.Signature == kAuthenticatedVariableStoreGuid) {
    store.layout = VariableLayout::kAuthenticated;
  } else if (header.Signature == kVariableStoreGuid) {
    store.layout = VariableLayout::kPlain;
  } else {
    throw FormatError(where + ": unknown signature " + GuidText(header.Signature));
  }
  if (header.Size < sizeof(VariableStoreHeader) ||
      !InBounds(volumeEnd, store.headerOffset, header.Size)) {
    throw FormatError(where + ": size " + Hex(header.Size) + " does not fit in the volume");
  }
  if (header.Format != kVariableStoreFormatted) {
    throw FormatError(where + ": not formatted (format " + Hex(header.Format, 2) + ", not " +
                      Hex(kVariableStoreFormatted, 2) + ")");
  }
  if (header.State != kVariableStoreHealthy) {
    throw FormatError(where + ": not healthy (state " + Hex(header.State, 2) + ", not " +
                      Hex(kVariableStoreHealthy, 2) + ")");
  }
  store.end = store.headerOffset + header.Size;
  if (const std::optional<uint64_t> region = VariableRegionEnd(bytes, store.volumeOffset, fv);
      region && store.end > *region) {
    store.faults.push_back(where + ": its size " + Hex(header.Size) + " runs past the variable " +
                           "region, which ends at " + Hex(*region) + " (a block before the " +
                           "fault-tolerant-write working block), to " + Hex(store.end));
  }
  ReadRecords(bytes, store);
  return store;
}

std::vector<size_t> ReturnedRecords(const VariableStore& store) {
  const std::set<std::u16string> live = LiveKeys(store);
  std::vector<size_t> returned;
  for (size_t i = 0; i < store.records.size(); ++i) {
    const StoredVariable& v = store.records[i];
    if (v.Live() || (v.InDeletedTransition() && live.count(VariableKey(v)) == 0)) {
      returned.push_back(i);
    }
  }
  return returned;
}

// Expects the same bytes the store was read from, since it uses the store's offsets on them
// without checking. An empty result means records may be appended.
std::vector<std::string> SetRefusals(const std::vector<uint8_t>& bytes,
                                     const VariableStore& store) {
  std::vector<std::string> refusals = store.faults;
  // New records are written from freeOffset on, so a byte that is not erased there means either
  // leftovers or a record list that broke off early.
  const auto dirty = std::find_if(bytes.begin() + store.freeOffset, bytes.begin() + store.end,
                                  [](uint8_t b) { return b != kErasedByte; });
  if (dirty != bytes.begin() + store.end) {
    refusals.push_back("the variable store's free space from " + Hex(store.freeOffset) +
                       " is not erased (a byte other than " + Hex(kErasedByte) + " at " +
                       Hex(dirty - bytes.begin()) + ")");
  }
  return refusals;
}

SetVariableResult SetVariables(const std::vector<uint8_t>& bytes,
                               const std::vector<NewVariable>& variables,
                               const SetVariableOptions& options) {
  if (variables.empty()) throw FormatError("no variable to set");
  SetVariableResult result{bytes, ReadVariableStore(bytes), {}, {}};
  VariableStore& store = result.store;
  RefuseFaultyStore(bytes, store);
  std::vector<Setting> settings;
  for (const NewVariable& v : variables) AddSetting(store, v, settings);

  std::vector<std::vector<uint8_t>> records;
  uint64_t at = store.freeOffset, recordsEnd = at;
  for (const Setting& s : settings) {
    records.push_back(BuildRecord(s, store.layout));
    result.appendedOffsets.push_back(at);
    recordsEnd = at + records.back().size();
    at = AlignUp(recordsEnd, kVariableRecordAlignment);
  }
  if (recordsEnd > store.end) {
    throw FormatError("no room in the variable store: the records take " +
                      Hex(recordsEnd - store.freeOffset) + " bytes, " +
                      Hex(store.end - store.freeOffset) + " are free at " + Hex(store.freeOffset));
  }
  const uint64_t freeAfter = store.end - std::min(at, store.end);
  if (freeAfter < kBootFreeSpace && !options.force) {
    throw FormatError("the records would leave " + Hex(freeAfter) +
                      " bytes free in the store, less than the " + Hex(kBootFreeSpace) +
                      " the firmware needs to boot (it writes its own variables there)");
  }
  for (size_t i : ReturnedRecords(store)) {
    StoredVariable& v = store.records[i];
    const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const Setting& s) {
      return s.name == v.name && s.guid == v.guid;
    });
    if (!replaced) continue;
    v.state = kVariableStateSuperseded;
    // State lies at the same offset in both layouts.
    result.bytes[v.offset + offsetof(VariableHeader, State)] = kVariableStateSuperseded;
    result.supersededOffsets.push_back(v.offset);
  }
  for (size_t i = 0; i < settings.size(); ++i) {
    const Setting& s = settings[i];
    std::copy(records[i].begin(), records[i].end(),
              result.bytes.begin() + result.appendedOffsets[i]);
    store.records.push_back(
        {result.appendedOffsets[i], kVariableStateLive, s.attributes, s.guid, s.name, s.data});
  }
  store.freeOffset = store.end - freeAfter;
  return result;
}

std::string VariableNameUtf8(const std::u16string& name) { return Utf8(name, false); }

std::string VariableNameText(const std::u16string& name) { return Utf8(name, true); }

}  // namespace image
