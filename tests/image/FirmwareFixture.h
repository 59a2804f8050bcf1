// Small synthetic firmware images for the insertion tests, built the way the IA-32 virtual
// machine's firmware is laid out: a main volume whose one file holds an LZMA section, inside
// it a raw section and the PEI volume (with a PEI core file) as a volume-image section, and a
// second volume after the main one.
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

// The 24-byte GUID-defined section header of an LZMA section with data of dataSize bytes.
inline std::vector<uint8_t> LzmaSectionHeader(size_t dataSize) {
  image::GuidDefinedSectionHeader header{};
  image::StoreFfsSize(header.Common.Size, static_cast<uint32_t>(sizeof(header) + dataSize));
  header.Common.Type = image::kSectionGuidDefined;
  header.Definition = image::kLzmaSectionGuid;
  header.DataOffset = sizeof(header);
  header.Attributes = 0x01;  // processing required
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  return {raw, raw + sizeof(header)};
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
  std::vector<uint8_t> data = LzmaSectionHeader(compressed.size());
  data.insert(data.end(), compressed.begin(), compressed.end());
  std::vector<image::VolumeInput> inputs = {
      {"outer", image::BuildFfsFile(kOuterGuid, image::kFfsTypeVolumeImage, 8, data)}};
  for (auto& file : after) inputs.push_back({"after", std::move(file)});
  return image::BuildVolume(inputs, {kMainVolumeBase, kMainVolumeSize, 0x1000});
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

}  // namespace image_test
