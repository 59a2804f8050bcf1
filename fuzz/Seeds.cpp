// fuzz_seeds DIR MODULE.te: writes the seed images of insert_fuzz (and parser_fuzz) to DIR,
// small firmware images laid out as a virtual machine's firmware is, with the module's TE
// image standing in for the PEI core: the PEI volume compressed inside the main volume, the
// same behind LZMA sections nested three deep, and uncompressed at the top of the image; and,
// for vars_fuzz beside Debian's own stores, a small variable store holding three records.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "image/Ffs.h"
#include "image/Guids.h"
#include "image/Lzma.h"
#include "image/VariableStore.h"
#include "image/Volume.h"

namespace {

constexpr uint32_t kPeiRunAddress = 0x00820000;
constexpr uint8_t kLzmaProperties = 0x5D;      // lc 3, lp 0, pb 2, as that firmware has them
constexpr uint32_t kLzmaDictionary = 0x10000;  // small, so that each run encodes quickly

image::Guid Named(uint32_t data1) {
  return {data1, 0x5EED, 0x5EED, {0x5E, 0xED, 0x5E, 0xED, 0x5E, 0xED, 0x5E, 0xED}};
}

std::vector<uint8_t> PeiVolume(const image::TeImage& te) {
  image::PeimFileOptions options;
  options.fileName = Named(0xC0);
  options.depex = image::Depex::kTrue;
  std::vector<uint8_t> core = image::BuildPeimFile(te, options);
  core[offsetof(image::FfsFileHeader, Type)] = image::kFfsTypePeiCore;
  image::SealFfsFile(core, 0);
  return image::BuildVolume({{"core", core}}, {kPeiRunAddress, 0x4000, 0x100});
}

// A raw section, then content as one section of type (a volume image, or an LZMA section).
std::vector<uint8_t> Stream(uint8_t type, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> stream;
  image::AppendSection(stream, image::kSectionRaw, {1, 2, 3, 4, 5, 6, 7, 8});
  if (type == image::kSectionVolumeImage) {
    image::AppendSection(stream, type, content);
    return stream;
  }
  const std::vector<uint8_t> compressed =
      image::LzmaCompress(content, kLzmaProperties, kLzmaDictionary);
  image::GuidDefinedSectionHeader header{};
  image::StoreFfsSize(header.Common.Size,
                      static_cast<uint32_t>(sizeof(header) + compressed.size()));
  header.Common.Type = image::kSectionGuidDefined;
  header.Definition = image::kLzmaSectionGuid;
  header.DataOffset = sizeof(header);
  header.Attributes = 0x01;  // processing required
  stream.resize((stream.size() + 3) / 4 * 4, 0);
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  stream.insert(stream.end(), raw, raw + sizeof(header));
  stream.insert(stream.end(), compressed.begin(), compressed.end());
  return stream;
}

// The main volume with one volume-image file holding stream, then a last volume of one raw
// file, as the reset-vector volume lies at the end of a real image.
std::vector<uint8_t> Image(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> image = image::BuildVolume(
      {{"main", image::BuildFfsFile(Named(0xA1), image::kFfsTypeVolumeImage, 8, stream)}},
      {0xFFF00000, 0x8000, 0x1000});
  const std::vector<uint8_t> last = image::BuildVolume(
      {{"sec",
        image::BuildFfsFile(Named(0x5E), image::kFfsTypeRaw, 8, std::vector<uint8_t>(64, 0x90))}},
      {0xFFFFF000, 0x1000, 0x1000});
  image.insert(image.end(), last.begin(), last.end());
  return image;
}

// A store laid out as Debian's template is (the variable volume, its store header, erased
// records space), 0x4000 bytes, with "Setup" set twice and an S3 variable between.
std::vector<uint8_t> Store() {
  constexpr uint32_t kSize = 0x4000, kBlock = 0x1000;
  constexpr uint16_t kHeaderLength = sizeof(image::FvHeader) + 2 * sizeof(image::FvBlockMapEntry);
  std::vector<uint8_t> store(kSize, image::kErasedByte);
  image::FvHeader fv{};
  fv.FileSystemGuid = image::kVariableVolumeFileSystemGuid;
  fv.FvLength = kSize;
  fv.Signature = image::kFvSignature;
  fv.Attributes = image::kFvWrittenAttributes;
  fv.HeaderLength = kHeaderLength;
  fv.Revision = image::kFvRevision;
  const image::FvBlockMapEntry map[2] = {{kSize / kBlock, kBlock}, {0, 0}};
  std::memcpy(store.data(), &fv, sizeof(fv));
  std::memcpy(store.data() + sizeof(fv), map, sizeof(map));
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kHeaderLength; i += 2) sum += store[i] | store[i + 1] << 8;
  fv.Checksum = static_cast<uint16_t>(0 - sum);
  std::memcpy(store.data(), &fv, sizeof(fv));
  const image::VariableStoreHeader header{image::kAuthenticatedVariableStoreGuid,
                                          kSize - kHeaderLength,
                                          image::kVariableStoreFormatted,
                                          image::kVariableStoreHealthy,
                                          0,
                                          0};
  std::memcpy(store.data() + kHeaderLength, &header, sizeof(header));
  const image::NewVariable variables[] = {
      {"Setup", image::kSetupVariableGuid, 0x07, std::vector<uint8_t>(64, 0x11)},
      {"S3RestoreDataVariable", image::kS3VariableGuid, 0x03, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"Setup", image::kSetupVariableGuid, 0x07, std::vector<uint8_t>(64, 0x22)},
  };
  for (const image::NewVariable& v : variables)
    store = image::SetVariables(store, {v}, {true}).bytes;
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR MODULE.te\n");
    return 2;
  }
  try {
    const std::string dir = argv[1];
    const std::vector<uint8_t> pei = PeiVolume(image::TeImage::Parse(image::ReadFile(argv[2])));
    std::vector<uint8_t> nested = Stream(image::kSectionVolumeImage, pei);
    for (int level = 0; level < 3; ++level) nested = Stream(image::kSectionGuidDefined, nested);
    image::WriteFile(
        dir + "/compressed.fd",
        Image(Stream(image::kSectionGuidDefined, Stream(image::kSectionVolumeImage, pei))));
    image::WriteFile(dir + "/nested-lzma.fd", Image(nested));
    image::WriteFile(dir + "/uncompressed.fd", Image(Stream(image::kSectionVolumeImage, pei)));
    image::WriteFile(dir + "/store.fd", Store());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
    return 2;
  }
  return 0;
}
