// Editing one file of a firmware image by its name, inside the compressed PEI volume as in
// the virtual machine's firmware: extracting it or a section's body, removing it (free space or
// a pad file), replacing a PEIM by a new build rebased where it lands; the faults that stop it.
#include <algorithm>

#include "FirmwareFixture.h"
#include "image/Address.h"
#include "image/Edit.h"
#include "image/Hex.h"

namespace {

using namespace image_test;

const image::Guid kFirstGuid = NamedGuid(0xF1F1F100);
const image::Guid kLastGuid = NamedGuid(0xF1F1F1FF);
const std::string kPeiWhere =
    "volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > LZMA section at "
    "data offset 0x0 > volume-image section at data offset 0xC";

// The PEI volume with two PEIM files after the core: the first, then the last.
std::vector<uint8_t> TwoPeims() {
  return CompressedImage(
      PeiVolume({TeFile(kFirstGuid, image::kFfsTypePeim), TeFile(kLastGuid, image::kFfsTypePeim)}));
}

// A new build of the PEIM named name: the fixture TE, its user-interface name extra bytes longer
// than the fixture files' (UTF-16: two bytes a character).
image::PeimInput NewBuild(const image::Guid& name, size_t extra = 0) {
  image::PeimFileOptions file;
  file.fileName = name;
  file.depex = image::Depex::kTrue;
  file.name = image::PeimFileOptions{}.name + std::string(extra / 2, 'x');
  return {"new.te", FixtureTe(), file};
}

// The offsets of the valid files of the PEI volume of image, by name.
std::vector<std::pair<image::Guid, uint64_t>> Layout(const std::vector<uint8_t>& image) {
  std::vector<std::pair<image::Guid, uint64_t>> files;
  const image::FoundFile core = image::FindFile(image, kCoreGuid);
  for (const image::FfsFile& f : image::ParseVolume(core.volume).Files) {
    files.emplace_back(f.Header.Name, f.Offset);
  }
  return files;
}

TEST(EditFile, ExtractsTheFileOrASectionsBody) {
  const std::vector<uint8_t> image = TwoPeims();
  const image::FoundFile found = image::FindFile(image, kFirstGuid);
  EXPECT_EQ(found.where, kPeiWhere);
  const image::FfsFile file = image::ParseWholeFfsFile(found.Bytes());
  EXPECT_EQ(file.Header.Name, kFirstGuid);
  // The TE as the volume placed it: rebased to run where its header lies.
  const uint64_t te =
      found.file.Offset +
      image::FindFfsSection(found.volume, found.file, image::kSectionTe)->DataOffset();
  EXPECT_EQ(image::ExtractSection(image, kFirstGuid, image::kSectionTe),
            FixtureTe().Rebased(static_cast<uint32_t>(kPeiRunAddress + te)).Bytes());
  // Inside the LZMA section of the outer file: the raw section before the PEI volume.
  EXPECT_EQ(image::ExtractSection(image, kOuterGuid, image::kSectionRaw),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  ExpectFormatError([&] { image::FindFile(image, NamedGuid(0x404)); },
                    "no file named 00000404-1111-2222-3344-5566778899AA: no firmware volume in "
                    "the image");
  ExpectFormatError([&] { image::ExtractSection(image, kFirstGuid, image::kSectionPe32); },
                    kPeiWhere +
                        " > file F1F1F100-1111-2222-3344-5566778899AA holds no PE32 "
                        "section (0x10); its sections: PEI dependency, raw, TE, user "
                        "interface, version");
}

TEST(EditFile, ParsesASectionTypeByNumberOrName) {
  const std::pair<const char*, uint8_t> good[] = {{"0x12", 0x12},
                                                  {"18", 0x12},
                                                  {"TE", 0x12},
                                                  {"pe32", 0x10},
                                                  {"user-interface", 0x15},
                                                  {"PEI-dependency", 0x1B},
                                                  {"0xFF", 0xFF},
                                                  {"0", 0}};
  for (const auto& [text, type] : good) EXPECT_EQ(image::ParseSectionType(text), type) << text;
  for (const char* bad : {"0x100", "256", "012", "tee", "", "0x"}) {
    SCOPED_TRACE(bad);
    ExpectFormatError([&] { image::ParseSectionType(bad); }, "is neither a number (0x12, 18)");
  }
}

TEST(EditFile, RemovesAFileAsFreeSpaceOrAPadFile) {
  const std::vector<uint8_t> image = TwoPeims();
  const auto before = Layout(image);
  const struct {
    const char* label;
    image::Guid name;
    bool padded;
  } cases[] = {
      {"the first of two: a pad file of its size", kFirstGuid, true},
      {"the last: free space, the pad file before it too", kLastGuid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const image::RemoveResult r = image::RemoveFile(image, c.name);
    EXPECT_EQ(r.where, kPeiWhere);
    EXPECT_EQ(r.padded, c.padded);
    EXPECT_EQ(r.image.size(), image.size());
    EXPECT_EQ(image::CheckImage(r.image).damage, std::vector<std::string>{});
    ExpectFormatError([&] { image::FindFile(r.image, c.name); }, "no file named");
    const image::FoundFile core = image::FindFile(r.image, kCoreGuid);
    const image::FirmwareVolume fv = image::ParseVolume(core.volume);
    if (c.padded) {
      const auto pad = std::find_if(fv.Files.begin(), fv.Files.end(), [&](const image::FfsFile& f) {
        return f.Offset == r.removed.Offset;
      });
      ASSERT_NE(pad, fv.Files.end());
      EXPECT_EQ(pad->Header.Type, image::kFfsTypePad);
      EXPECT_EQ(pad->Size, r.removed.Size);
      EXPECT_EQ(image::FindFile(r.image, kLastGuid).file.Offset, before.back().second);
    } else {
      // Free space from the end of the first PEIM file on: the pad file that aligned the last
      // one is gone with it.
      const image::FfsFile first = image::FindFile(r.image, kFirstGuid).file;
      EXPECT_EQ(fv.FreeOffset, image::AlignUp(first.Offset + first.Size, 8));
      EXPECT_EQ(r.freeAfter, core.volume.size() - fv.FreeOffset);
    }
    EXPECT_FALSE(r.recompressed.empty());
  }
}

TEST(EditFile, ReplacesAPeimInItsPlaceOrElsewhere) {
  const std::vector<uint8_t> image = TwoPeims();
  const auto before = Layout(image);
  const uint64_t firstAt = image::FindFile(image, kFirstGuid).file.Offset;
  const uint64_t lastAt = image::FindFile(image, kLastGuid).file.Offset;
  const struct {
    const char* label;
    image::PeimInput peim;
    uint64_t at;  // where the new file lies
  } cases[] = {
      {"the first, as large", NewBuild(kFirstGuid), firstAt},
      {"the first, smaller: in its place, a pad file after it",
       {"small.te", FixtureTe(),
        [] {
          image::PeimFileOptions o;
          o.fileName = kFirstGuid;
          o.depex = image::Depex::kTrue;
          o.name = "N";
          o.version = "";
          return o;
        }()},
       firstAt},
      {"the last, larger: in its place, into the free space", NewBuild(kLastGuid, 0x200), lastAt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const image::ReplaceResult r = image::ReplacePeim(image, c.peim);
    EXPECT_EQ(r.where, kPeiWhere);
    EXPECT_EQ(r.fileOffset, c.at);
    EXPECT_EQ(r.runAddress, kPeiRunAddress);
    EXPECT_EQ(image::CheckImage(r.image).damage, std::vector<std::string>{});
    const image::FoundFile found = image::FindFile(r.image, c.peim.file.fileName);
    EXPECT_EQ(found.file.Offset, c.at);
    EXPECT_EQ(found.file.Size, image::BuildPeimFile(c.peim.te, c.peim.file).size());
    const uint64_t te =
        c.at + image::FindFfsSection(found.volume, found.file, image::kSectionTe)->DataOffset();
    EXPECT_EQ(image::ExtractSection(r.image, c.peim.file.fileName, image::kSectionTe),
              c.peim.te.Rebased(static_cast<uint32_t>(kPeiRunAddress + te)).Bytes());
    // The other files where they were.
    for (const auto& [name, offset] : before) {
      if (name == c.peim.file.fileName || name == image::kPadFileGuid) continue;
      EXPECT_EQ(image::FindFile(r.image, name).file.Offset, offset);
    }
  }

  // The first grown past the space before the last: placed after it, its place a pad file.
  const image::ReplaceResult moved = image::ReplacePeim(image, NewBuild(kFirstGuid, 0x200));
  EXPECT_GT(moved.fileOffset, lastAt);
  EXPECT_EQ(image::FindFile(moved.image, kLastGuid).file.Offset, lastAt);
  const image::FirmwareVolume fv = image::ParseVolume(moved.volume);
  EXPECT_TRUE(std::any_of(fv.Files.begin(), fv.Files.end(), [&](const image::FfsFile& f) {
    return f.Offset == firstAt && f.Header.Type == image::kFfsTypePad;
  }));
  EXPECT_EQ(image::CheckImage(moved.image).damage, std::vector<std::string>{});
}

TEST(EditFile, ReplaceRefusesWhatItCannotReplace) {
  const std::vector<uint8_t> image = TwoPeims();
  std::vector<uint8_t> damaged = image;
  damaged[0x8048 + 40] ^= 0xFF;  // the last volume's raw file
  const struct {
    const char* label;
    std::vector<uint8_t> image;
    image::PeimInput peim;
    std::string fault;
  } cases[] = {
      {"no such file", image, NewBuild(NamedGuid(0x404)),
       "new.te: no file named 00000404-1111-2222-3344-5566778899AA"},
      {"the PEI core", image, NewBuild(kCoreGuid),
       "type 0x4 is not that of a PEIM file (0x6), which --peim replaces"},
      {"damage elsewhere", damaged, NewBuild(kFirstGuid), "bad data checksum 0x"},
      {"no room anywhere", image, NewBuild(kFirstGuid, 0x4000), "new.te: 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectFormatError([&] { image::ReplacePeim(c.image, c.peim); }, c.fault);
  }
  EXPECT_THROW(image::ReplacePeim(damaged, NewBuild(kFirstGuid)), image::DamageError);
  EXPECT_EQ(image::ReplacePeim(damaged, NewBuild(kFirstGuid), {true}).warnings.size(), 1u);
  EXPECT_THROW(image::RemoveFile(damaged, kFirstGuid), image::DamageError);
}

TEST(EditFile, ReplacesInAVolumeWithoutFreeSpaceThroughItsPadFile) {
  // Core, a pad file, then a last PEIM file that ends the volume: the first PEIM grown lands in
  // the pad file's space.
  const std::vector<uint8_t> pad = image::BuildFfsFile(image::kPadFileGuid, image::kFfsTypePad, 8,
                                                       std::vector<uint8_t>(0x800, 0xFF));
  const std::vector<image::VolumeInput> inputs = {
      {"core", TeFile(kCoreGuid, image::kFfsTypePeiCore)},
      {"first", TeFile(kFirstGuid, image::kFfsTypePeim)},
      {"pad", pad},
      {"last", TeFile(kLastGuid, image::kFfsTypePeim)}};
  const uint64_t end =
      image::ParseVolume(image::BuildVolume(inputs, {kPeiRunAddress, 0x8000, 8})).FreeOffset;
  const std::vector<uint8_t> image =
      CompressedImage(image::BuildVolume(inputs, {kPeiRunAddress, static_cast<uint32_t>(end), 8}));
  const image::ReplaceResult r = image::ReplacePeim(image, NewBuild(kFirstGuid, 0x100));
  EXPECT_EQ(image::ParseVolume(r.volume).FreeOffset, r.volume.size());
  EXPECT_EQ(image::CheckImage(r.image).damage, std::vector<std::string>{});
  EXPECT_EQ(image::FindFile(r.image, kLastGuid).file.Offset,
            image::FindFile(image, kLastGuid).file.Offset);
}

}  // namespace
