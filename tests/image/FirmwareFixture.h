// Small synthetic firmware images for the insertion tests, built the way the IA-32 virtual
// machine's firmware is laid out: a main volume whose one file holds an LZMA section, inside
// it a raw section and the PEI volume (with a PEI core file) as a volume-image section, and a
// second volume after the main one; and the variations the insertion must read or refuse.
#pragma once

#include <cstring>
#include <vector>

#include "Fixture.h"
#include "image/Ffs.h"
#include "image/Lzma.h"
#include "image/Volume.h"

namespace image_test {

// Where the PEI volume runs, as the virtual machine's firmware has it.
constexpr uint32_t kPeiRunAddress = 0x00820000;
constexpr uint32_t kPeiVolumeSize = 0x4000;
constexpr uint32_t kMainVolumeBase = 0xFFF00000;
constexpr uint32_t kMainVolumeSize = 0x8000;
constexpr uint32_t kSecVolumeBase = 0xFFFFF000;
// The firmware's LZMA properties byte (lc 3, lp 0, pb 2); a small dictionary keeps tests fast.
constexpr uint8_t kLzmaProperties = 0x5D;
constexpr uint32_t kLzmaDictionary = 0x100000;

inline image::Guid NamedGuid(uint32_t data1) {
  return {data1, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
}
inline const image::Guid kCoreGuid = NamedGuid(0xC0C0C0C0);
inline const image::Guid kOuterGuid = NamedGuid(0x0BEEF000);

// The fixture TE as a file of the given type (a PEIM file with its type changed).
inline std::vector<uint8_t> TeFile(const image::Guid& name, uint8_t type) {
  image::PeimFileOptions options;
  options.fileName = name;
  options.depex = image::Depex::kTrue;
  std::vector<uint8_t> file = image::BuildPeimFile(FixtureTe(), options);
  file[offsetof(image::FfsFileHeader, Type)] = type;
  image::SealFfsFile(file, 0);
  return file;
}

// A PEI volume running at kPeiRunAddress holding a PEI core file and then extra files.
inline std::vector<uint8_t> PeiVolume(std::vector<std::vector<uint8_t>> extra = {},
                                      uint32_t size = kPeiVolumeSize) {
  std::vector<image::VolumeInput> inputs = {{"core", TeFile(kCoreGuid, image::kFfsTypePeiCore)}};
  for (auto& file : extra) inputs.push_back({"extra", std::move(file)});
  return image::BuildVolume(inputs, {kPeiRunAddress, size, 0x100});
}

// A GUID-defined section of definition around data: DataOffset dataOffset, the data right after
// the header (24 bytes, or 28 holding crc for a CRC32 section), processing required unless the
// data is only covered by a CRC-32.
inline std::vector<uint8_t> GuidedSection(const image::Guid& definition,
                                          const std::vector<uint8_t>& data, uint16_t dataOffset,
                                          uint32_t crc = 0) {
  const bool crc32 = definition == image::kCrc32SectionGuid;
  std::vector<uint8_t> section(crc32 ? 28 : 24, 0);
  const uint32_t size = static_cast<uint32_t>(section.size() + data.size());
  Store32(section, 0, size | uint32_t{image::kSectionGuidDefined} << 24);
  std::memcpy(section.data() + 4, &definition, sizeof(definition));
  Store16(section, 0x14, dataOffset);
  Store16(section, 0x16, crc32 ? 0x02 : 0x01);  // authentication status valid; processing required
  if (crc32) Store32(section, 0x18, crc);
  section.insert(section.end(), data.begin(), data.end());
  return section;
}

// An LZMA section around compressed, its data right after the 24-byte header.
inline std::vector<uint8_t> LzmaSection(const std::vector<uint8_t>& compressed) {
  return GuidedSection(image::kLzmaSectionGuid, compressed, 24);
}

// What the LZMA section holds: a raw section, then the volume as a volume-image section.
inline std::vector<uint8_t> SectionStream(const std::vector<uint8_t>& volume) {
  std::vector<uint8_t> stream;
  image::AppendSection(stream, image::kSectionRaw, {1, 2, 3, 4, 5, 6, 7, 8});
  image::AppendSection(stream, image::kSectionVolumeImage, volume);
  return stream;
}

inline std::vector<uint8_t> Compress(const std::vector<uint8_t>& data) {
  return image::LzmaCompress(data, kLzmaProperties, kLzmaDictionary);
}

// The main volume: a volume-image file whose data is an LZMA section around compressed,
// followed by the files in after.
inline std::vector<uint8_t> MainVolume(const std::vector<uint8_t>& compressed,
                                       std::vector<std::vector<uint8_t>> after = {}) {
  std::vector<uint8_t> data = LzmaSection(compressed);
  std::vector<image::VolumeInput> inputs = {
      {"outer", image::BuildFfsFile(kOuterGuid, image::kFfsTypeVolumeImage, 8, data)}};
  for (auto& file : after) inputs.push_back({"after", std::move(file)});
  return image::BuildVolume(inputs, {kMainVolumeBase, kMainVolumeSize, 0x1000});
}

// The main volume with one volume-image file whose data is the given sections.
inline std::vector<uint8_t> MainVolumeOf(const std::vector<uint8_t>& sections) {
  return image::BuildVolume(
      {{"outer", image::BuildFfsFile(kOuterGuid, image::kFfsTypeVolumeImage, 8, sections)}},
      {kMainVolumeBase, kMainVolumeSize, 0x1000});
}

// A compression section of type whose 9-byte header claims uncompressedLength, around data.
inline std::vector<uint8_t> CompressionSection(uint8_t type, uint32_t uncompressedLength,
                                               const std::vector<uint8_t>& data) {
  std::vector<uint8_t> section(9, 0);
  Store32(section, 0,
          static_cast<uint32_t>(9 + data.size()) | uint32_t{image::kSectionCompression} << 24);
  Store32(section, 4, uncompressedLength);
  section[8] = type;
  section.insert(section.end(), data.begin(), data.end());
  return section;
}

// Renews the volume header checksum after a change to the header.
inline void ResealHeader(std::vector<uint8_t>& v) {
  uint16_t length, sum = 0, word;
  std::memcpy(&length, v.data() + 0x30, 2);
  Store16(v, 0x32, 0);
  for (size_t i = 0; i < length; i += 2) {
    std::memcpy(&word, v.data() + i, 2);
    sum = static_cast<uint16_t>(sum + word);
  }
  Store16(v, 0x32, static_cast<uint16_t>(0 - sum));
}

// The volume with its header's field at offset set to value (attributes, the extended header's
// offset), the checksum renewed.
template <typename T>
std::vector<uint8_t> WithHeaderField(std::vector<uint8_t> volume, size_t offset, T value) {
  std::memcpy(volume.data() + offset, &value, sizeof(value));
  ResealHeader(volume);
  return volume;
}

// A last volume standing in for the reset-vector volume: one raw file.
inline std::vector<uint8_t> SecVolume() {
  return image::BuildVolume({{"sec", image::BuildFfsFile(NamedGuid(0x5EC5EC00), image::kFfsTypeRaw,
                                                         8, std::vector<uint8_t>(64, 0x5E))}},
                            {kSecVolumeBase, 0x1000, 0x1000});
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The whole image: the main volume with pei compressed inside, then the last volume.
inline std::vector<uint8_t> CompressedImage(const std::vector<uint8_t>& pei = PeiVolume()) {
  return Concat(MainVolume(Compress(SectionStream(pei))), SecVolume());
}

// A raw file of size bytes that do not compress, so that its size shows in the encoded data.
inline std::vector<uint8_t> NoiseFile(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 0x12345678;
  for (uint8_t& b : data) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 24);
  }
  return image::BuildFfsFile(NamedGuid(0x7A7A7A7A), image::kFfsTypeRaw, 8, data);
}

// The main volume whose one file holds the LZMA section around compressed, then padding zero
// bytes; past the 3 that can align, 4 more are written as an empty raw section and zeroed after.
inline std::vector<uint8_t> PaddedMainVolume(const std::vector<uint8_t>& compressed,
                                             size_t padding) {
  std::vector<uint8_t> data = LzmaSection(compressed);
  data.resize(data.size() + padding % 4, 0);
  if (padding >= 4) image::AppendSection(data, image::kSectionRaw, {});
  std::vector<uint8_t> volume = MainVolumeOf(data);
  if (padding >= 4) {
    Store32(volume, 0x48 + 24 + data.size() - 4, 0);
    image::SealFfsFile(volume, 0x48);
  }
  return volume;
}

// The PEI volume in a CRC32 section of the main volume's file (its CRC-32 crcChange away from
// right), after a raw section that puts it on its 128-byte alignment at image offset 0x100: the
// stream starts at 0x7C (main volume header 0x48, file header, CRC32 section header 28).
inline std::vector<uint8_t> Crc32Image(uint32_t crcChange = 0) {
  std::vector<uint8_t> stream;
  image::AppendSection(stream, image::kSectionRaw, std::vector<uint8_t>(0x7C, 0));
  image::AppendSection(stream, image::kSectionVolumeImage, PeiVolume());
  return Concat(MainVolumeOf(GuidedSection(image::kCrc32SectionGuid, stream, 28,
                                           image::Crc32(stream) ^ crcChange)),
                SecVolume());
}

// The PEI volume with a PEIM file that holds one more section.
inline std::vector<uint8_t> PeiVolumeWithSection(const std::vector<uint8_t>& section) {
  return PeiVolume({image::BuildFfsFile(NamedGuid(0x5EC70000), image::kFfsTypePeim, 8, section)});
}

// The PEI volume whose first file, a pad file, holds an extended header of size bytes.
inline std::vector<uint8_t> PeiVolumeWithExtHeader(uint32_t size) {
  std::vector<uint8_t> ext(20, 0);
  Store32(ext, 0, 0x6938079B);
  Store32(ext, 16, size);
  std::vector<image::VolumeInput> inputs = {
      {"ext", image::BuildFfsFile(image::kPadFileGuid, image::kFfsTypePad, 8, ext)},
      {"core", TeFile(kCoreGuid, image::kFfsTypePeiCore)}};
  return WithHeaderField(image::BuildVolume(inputs, {kPeiRunAddress, kPeiVolumeSize, 0x100}),
                         offsetof(image::FvHeader, ExtHeaderOffset), uint16_t{0x48 + 24});
}

}  // namespace image_test
