// Small variable stores laid out byte by byte from the measured layout of the VM firmware's
// store (a volume of file system FFF12B8D-..., the 28-byte store header after the volume
// header, records of 60 or 32 header bytes), independent of the library's own records.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace storefixture {

// GUIDs as stored.
inline const std::vector<uint8_t> kVariableVolumeFs = {
    0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C, 0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
inline const std::vector<uint8_t> kAuthenticatedSignature = {
    0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43, 0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92};
inline const std::vector<uint8_t> kPlainSignature = {
    0x16, 0x36, 0xCF, 0xDD, 0x75, 0x32, 0x64, 0x41, 0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D};
// A04A27F4-DF00-4D42-B552-39511302113D, the "Setup" vendor.
inline const std::vector<uint8_t> kSetupGuid = {0xF4, 0x27, 0x4A, 0xA0, 0x00, 0xDF, 0x42, 0x4D,
                                                0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D};
inline const char* const kSetupGuidText = "A04A27F4-DF00-4D42-B552-39511302113D";
// 14EF381C-9721-434E-BE09-192AB97E781F, the S3 variables' vendor.
inline const std::vector<uint8_t> kS3Guid = {0x1C, 0x38, 0xEF, 0x14, 0x21, 0x97, 0x4E, 0x43,
                                             0xBE, 0x09, 0x19, 0x2A, 0xB9, 0x7E, 0x78, 0x1F};
inline const char* const kS3GuidText = "14EF381C-9721-434E-BE09-192AB97E781F";

constexpr uint32_t kHeaderLength = 0x48;  // volume header with a two-entry block map
constexpr uint32_t kFirstRecord = 0x64;   // right after the 28-byte store header

inline void Put(std::vector<uint8_t>& b, size_t at, const std::vector<uint8_t>& bytes) {
  std::memcpy(b.data() + at, bytes.data(), bytes.size());
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}

// A formatted, healthy, empty store of `size` bytes (a multiple of 0x1000), erased to 0xFF; by
// default large enough that a small record leaves the free space the firmware needs to boot.
inline std::vector<uint8_t> EmptyStore(bool authenticated = true, uint32_t size = 0x10000) {
  std::vector<uint8_t> b(size, 0xFF);
  std::memset(b.data(), 0, kHeaderLength);
  Put(b, 0x10, kVariableVolumeFs);
  Put32(b, 0x20, size);        // FvLength, low half
  Put32(b, 0x28, 0x4856465F);  // "_FVH"
  Put32(b, 0x2C, 0x0004FEFF);
  Put16(b, 0x30, kHeaderLength);
  b[0x37] = 2;
  Put32(b, 0x38, size / 0x1000);
  Put32(b, 0x3C, 0x1000);
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kHeaderLength; i += 2)
    sum = static_cast<uint16_t>(sum + (b[i] | b[i + 1] << 8));
  Put16(b, 0x32, static_cast<uint16_t>(0x10000 - sum));
  Put(b, kHeaderLength, authenticated ? kAuthenticatedSignature : kPlainSignature);
  Put32(b, kHeaderLength + 0x10, size - kHeaderLength);
  b[kHeaderLength + 0x14] = 0x5A;
  b[kHeaderLength + 0x15] = 0xFE;
  std::memset(b.data() + kHeaderLength + 0x16, 0, 6);
  return b;
}

// One record's bytes: header in the chosen layout, the name in UTF-16 with its NUL, the data.
inline std::vector<uint8_t> Record(bool authenticated, const std::string& name,
                                   const std::vector<uint8_t>& guid, uint32_t attributes,
                                   const std::vector<uint8_t>& data, uint8_t state = 0x3F) {
  const uint32_t header = authenticated ? 60 : 32;
  std::vector<uint8_t> r(header, 0);
  Put16(r, 0, 0x55AA);
  r[2] = state;
  Put32(r, 4, attributes);
  const uint32_t sizes = authenticated ? 0x24 : 0x08;
  Put32(r, sizes, static_cast<uint32_t>((name.size() + 1) * 2));
  Put32(r, sizes + 4, static_cast<uint32_t>(data.size()));
  Put(r, sizes + 8, guid);
  for (char c : name) {
    r.push_back(static_cast<uint8_t>(c));
    r.push_back(0);
  }
  r.push_back(0);
  r.push_back(0);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// Writes records one after another from the first record offset, each on a 4-byte boundary;
// returns the offset after the last one (aligned).
inline size_t PutRecords(std::vector<uint8_t>& store,
                         const std::vector<std::vector<uint8_t>>& records) {
  size_t at = kFirstRecord;
  for (const std::vector<uint8_t>& r : records) {
    Put(store, at, r);
    at = (at + r.size() + 3) & ~size_t{3};
  }
  return at;
}

}  // namespace storefixture
