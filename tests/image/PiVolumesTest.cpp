// Volumes laid out as the PI standard allows and real firmware builds them: files marked for
// update or deleted, a large pad file standing in for free space before a top file, several
// volumes holding a PEI core, volumes of other file systems, and the faults of a volume or PEIM
// file that a reader must name (a name given twice, a broken checksum).
#include <algorithm>

#include "FirmwareFixture.h"
#include "image/Hex.h"
#include "image/Insert.h"
#include "image/Locate.h"
#include "image/PeimSettings.h"
#include "image/VariableStore.h"

namespace {

using namespace image_test;

// The module with dependency TRUE, as the insertion tests insert it.
std::vector<image::PeimInput> Module() {
  image::PeimFileOptions module;
  module.depex = image::Depex::kTrue;
  return {{"module.te", FixtureTe(), module}};
}

// The file named name in volume, as read.
image::FfsFile FileNamed(const std::vector<uint8_t>& volume, const image::Guid& name) {
  const image::FirmwareVolume fv = image::ParseVolume(volume);
  const auto file = std::find_if(fv.Files.begin(), fv.Files.end(),
                                 [&](const image::FfsFile& f) { return f.Header.Name == name; });
  EXPECT_NE(file, fv.Files.end()) << image::GuidText(name);
  return file == fv.Files.end() ? image::FfsFile{} : *file;
}

// A PEI volume with copies of the module's PEIM file in the given states (the State byte is not
// covered by the header checksum): what a firmware update in progress leaves.
std::vector<uint8_t> PeiVolumeWithStates(const std::vector<uint8_t>& states) {
  std::vector<std::vector<uint8_t>> files;
  for (uint8_t state : states) {
    std::vector<uint8_t> file = image::BuildPeimFile(FixtureTe(), {});
    file[offsetof(image::FfsFileHeader, State)] = state;
    files.push_back(std::move(file));
  }
  std::vector<image::VolumeInput> inputs = {{"core", TeFile(kCoreGuid, image::kFfsTypePeiCore)}};
  std::vector<uint8_t> volume = image::BuildVolume(inputs, {kPeiRunAddress, kPeiVolumeSize, 0x100});
  uint64_t cursor = image::ParseVolume(volume).FreeOffset;
  for (size_t i = 0; i < files.size(); ++i) {
    // Laid out one by one: BuildVolume takes no two files of one name.
    const uint8_t state = files[i][offsetof(image::FfsFileHeader, State)];
    files[i][offsetof(image::FfsFileHeader, State)] = image::kFfsStateValid;
    const uint64_t before = cursor;
    cursor = image::PlaceFiles(volume, cursor, {{"copy", files[i]}}, kPeiRunAddress);
    for (const image::FfsFile& f : image::ParseVolume(volume).Files) {
      if (f.Offset >= before && f.Header.Name == image::kModuleFileGuid) {
        volume[f.Offset + offsetof(image::FfsFileHeader, State)] = state;
      }
    }
  }
  return volume;
}

TEST(PiVolumes, FilesMarkedForUpdateOrDeletedAreSteppedOver) {
  const struct {
    const char* label;
    std::vector<uint8_t> states;
  } cases[] = {
      {"deleted (0xE8)", {image::kFfsStateDeleted}},
      {"deleted after being marked for update (0xE0)", {0xE0}},
      {"marked for update (0xF0)", {image::kFfsStateMarkedForUpdate}},
      {"one of each", {image::kFfsStateMarkedForUpdate, image::kFfsStateDeleted}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> pei = PeiVolumeWithStates(c.states);
    const image::FirmwareVolume fv = image::ParseVolume(pei);
    EXPECT_TRUE(std::none_of(fv.Files.begin(), fv.Files.end(), [](const image::FfsFile& f) {
      return f.Header.Name == image::kModuleFileGuid;
    }));
    ASSERT_EQ(fv.Skipped.size(), c.states.size());
    for (size_t i = 0; i < c.states.size(); ++i) {
      EXPECT_EQ(fv.Skipped[i].Header.State, c.states[i]);
    }
    // The module's name is free again, and the one inserted is the one found (as peirun boots).
    const image::InsertResult r = image::InsertPeims(CompressedImage(pei), Module());
    EXPECT_EQ(image::CheckImage(r.image).damage, std::vector<std::string>{});
    const image::LocatedModule m = image::LocateModule(r.image);
    EXPECT_EQ(
        m.teAddress - r.volume.runAddress,
        r.fileOffsets.at(0) +
            image::FindFfsSection(r.volume.bytes, FileNamed(r.volume.bytes, image::kModuleFileGuid),
                                  image::kSectionTe)
                ->DataOffset());
  }

  // A deleted file's data is never read again: its data checksum is not checked.
  std::vector<uint8_t> deleted = PeiVolumeWithStates({image::kFfsStateDeleted});
  const image::FfsFile skipped = image::ParseVolume(deleted).Skipped.at(0);
  deleted[skipped.DataOffset() + 40] ^= 0xFF;
  EXPECT_EQ(image::ParseVolume(deleted).Skipped.size(), 1u);

  // Any other state is still refused.
  ExpectFormatError([] { image::ParseVolume(PeiVolumeWithStates({0xFC})); },
                    "state 0xFC is not that of a valid (0xF8), marked-for-update (0xF0) or deleted "
                    "(0xE8) file");
}

// A volume as EDK2's GenFv lays out a boot volume: the core, a pad file of 0x1FDD0 bytes, and a
// top file that ends the volume, no free space after it.
std::vector<uint8_t> GenFvVolume() {
  const std::vector<uint8_t> pad = image::BuildFfsFile(image::kPadFileGuid, image::kFfsTypePad, 8,
                                                       std::vector<uint8_t>(0x1FDD0 - 24, 0xFF));
  const std::vector<uint8_t> top =
      image::BuildFfsFile(NamedGuid(0x70970970), image::kFfsTypeRaw, 8, std::vector<uint8_t>(40));
  const std::vector<image::VolumeInput> inputs = {
      {"core", TeFile(kCoreGuid, image::kFfsTypePeiCore)}, {"pad", pad}, {"top", top}};
  const image::FirmwareVolume roomy =
      image::ParseVolume(image::BuildVolume(inputs, {kPeiRunAddress, 0x40000, 8}));
  return image::BuildVolume(inputs, {kPeiRunAddress, static_cast<uint32_t>(roomy.FreeOffset), 8});
}

TEST(PiVolumes, ALargePadFileIsRoomForTheInsertion) {
  const std::vector<uint8_t> pei = GenFvVolume();
  const image::FirmwareVolume before = image::ParseVolume(pei);
  ASSERT_EQ(before.FreeOffset, pei.size());
  const image::FfsFile top = before.Files.back();

  const image::InsertResult r = image::InsertPeims(CompressedImage(pei), Module());
  const image::FirmwareVolume after = image::ParseVolume(r.volume.bytes);
  EXPECT_EQ(after.FreeOffset, r.volume.bytes.size());
  // The top file where it was, byte for byte; the module between the core and it, the rest of
  // the pad file's space a pad file again.
  ASSERT_EQ(after.Files.back().Offset, top.Offset);
  EXPECT_TRUE(std::equal(pei.begin() + top.Offset, pei.end(), r.volume.bytes.begin() + top.Offset));
  const image::FfsFile module = FileNamed(r.volume.bytes, image::kModuleFileGuid);
  EXPECT_GT(module.Offset, before.Files[0].Offset);
  EXPECT_LT(module.Offset + module.Size, top.Offset);
  EXPECT_EQ(after.Files[after.Files.size() - 2].Header.Type, image::kFfsTypePad);
  EXPECT_EQ(image::CheckImage(r.image).damage, std::vector<std::string>{});
  EXPECT_EQ(image::LocateModule(r.image).te.RelocationDelta(image::LocateModule(r.image).teAddress),
            0u);

  // Files that fit neither the free space nor the pad file are refused naming both.
  std::vector<image::PeimInput> many;
  for (uint32_t i = 0; i < 600; ++i) {
    many.push_back(Module()[0]);
    many.back().file.fileName = NamedGuid(0xA0000000 + i);
  }
  ExpectFormatError([&] { image::InsertPeims(CompressedImage(pei), many); },
                    "bytes short), nor in the space of a pad file");
}

TEST(PiVolumes, OfSeveralPeiCoresTheBootVolumeIsTakenOrTheImageRefused) {
  // Top volumes each holding a PEI core, the second ending the image as a boot volume does.
  const std::vector<uint8_t> two = Concat(PeiVolume(), PeiVolume());
  const image::InsertResult r = image::InsertPeims(two, Module());
  EXPECT_EQ(r.volume.where, "volume at image offset 0x4000");
  EXPECT_TRUE(std::equal(two.begin(), two.begin() + 0x4000, r.image.begin()))
      << "the first volume is left as it is";
  ASSERT_EQ(r.volume.notes.size(), 1u);
  EXPECT_EQ(r.volume.notes[0],
            "2 volumes hold a PEI core file (volume at image offset 0x0; volume at image offset "
            "0x4000): the boot volume, which ends the image at 4 GiB, is taken: volume at image "
            "offset 0x4000");

  const struct {
    const char* label;
    std::vector<uint8_t> image;
    const char* holders;
  } ambiguous[] = {
      {"neither ends the image", Concat(Concat(PeiVolume(), PeiVolume()), SecVolume()),
       "volume at image offset 0x0; volume at image offset 0x4000), and none"},
      {"one compressed, the other before the last volume",
       Concat(Concat(MainVolume(Compress(SectionStream(PeiVolume()))), PeiVolume()), SecVolume()),
       "volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > LZMA section at "
       "data offset 0x0 > volume-image section at data offset 0xC; volume at image offset 0x8000), "
       "and none"},
  };
  for (const auto& c : ambiguous) {
    SCOPED_TRACE(c.label);
    const std::string fault =
        std::string("ambiguous PEI volume: 2 volumes hold a PEI core file (") + c.holders;
    ExpectFormatError([&] { image::InsertPeims(c.image, Module()); }, fault);
    ExpectFormatError([&] { image::FindPeiVolume(c.image); }, fault);
  }
}

TEST(PiVolumes, VolumesOfOtherFileSystemsAreNamedAsSkipped) {
  // An FFS v3 PEI volume: said to be unsupported, where the insertion finds no PEI volume.
  const std::vector<uint8_t> ffs3 = WithHeaderField(
      PeiVolume(), offsetof(image::FvHeader, FileSystemGuid), image::kFfs3FileSystemGuid);
  const std::string unsupported =
      "volume at image offset 0x0: file system 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A, FFS v3, which "
      "is not supported: only FFS v2 volumes are read";
  ExpectFormatError([&] { image::InsertPeims(Concat(ffs3, SecVolume()), Module()); },
                    "no PEI volume: no firmware volume in the image, nor one nested in its "
                    "volume-image, LZMA, CRC32 or uncompressed sections, holds a PEI core file "
                    "(type 0x04); it may lie in what could not be looked into: " +
                        unsupported);
  ExpectFormatError([&] { image::LocateModule(ffs3); },
                    "is FFS v3, which is not supported: only FFS v2 volumes");

  // A variable store before the image's volumes: stepped over, and said so.
  const std::vector<uint8_t> store = WithHeaderField(
      PeiVolume(), offsetof(image::FvHeader, FileSystemGuid), image::kVariableVolumeFileSystemGuid);
  const image::InsertResult r = image::InsertPeims(Concat(store, CompressedImage()), Module());
  EXPECT_EQ(r.volume.notes,
            std::vector<std::string>{"volume at image offset 0x0: file system "
                                     "FFF12B8D-7696-4C8B-A985-2747075B4F50, a variable store, not "
                                     "read (not FFS v2)"});
}

TEST(PiVolumes, TwoFilesOfOneNameAreReported) {
  // Built with two names, the second then renamed to the first.
  std::vector<uint8_t> pei = PeiVolume({TeFile(NamedGuid(0xD0B1E000), image::kFfsTypePeim),
                                        TeFile(NamedGuid(0xD0B1E001), image::kFfsTypePeim)});
  const image::FfsFile second = FileNamed(pei, NamedGuid(0xD0B1E001));
  const uint64_t first = FileNamed(pei, NamedGuid(0xD0B1E000)).Offset;
  pei[second.Offset] = 0x00;  // Data1's low byte: 0xD0B1E001 becomes 0xD0B1E000
  image::SealFfsFile(pei, second.Offset);
  const std::string fault = "file D0B1E000-1111-2222-3344-5566778899AA at offset " +
                            image::Hex(second.Offset) +
                            ": a second file of that name in the volume (the first at offset " +
                            image::Hex(first) + "); the names of a volume's files are unique";
  ExpectFormatError([&] { image::ParseVolume(pei); }, fault);
  ExpectFormatError([&] { image::InsertPeims(CompressedImage(pei), Module()); }, fault);
  EXPECT_EQ(image::CheckImage(CompressedImage(pei)).damage.size(), 1u);
}

class PiPeimFile : public TempDirTest {};

TEST_F(PiPeimFile, WithABrokenChecksumIsRefusedNamingIt) {
  const struct {
    const char* label;
    size_t at;  // the byte flipped
    const char* fault;
  } cases[] = {
      {"header", offsetof(image::FfsFileHeader, Type) + 1, "bad header checksum"},
      {"data", 0x40, "bad data checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> file = image::BuildPeimFile(FixtureTe(), {});
    file[c.at] ^= 0x01;
    const std::string path = (dir_ / "broken.ffs").string();
    image::WriteFile(path, file);
    ExpectFormatError(
        [&] { image::ParsePeimArgument(path); },
        path + ": file AC0F2E15-0D7E-4054-AF60-06B574AA1245 at offset 0x0: " + c.fault);
  }
}

}  // namespace
