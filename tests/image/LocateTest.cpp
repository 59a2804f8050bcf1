// LocateModule: the TE image and its flash address from a volume, an FFS file or a bare TE,
// and the faults that stop it.
#include <optional>

#include "FirmwareFixture.h"
#include "image/Insert.h"
#include "image/Locate.h"
#include "image/Pe.h"
#include "image/Volume.h"

namespace {

using namespace image_test;
using image::ModuleContainer;

constexpr uint32_t kXip = TE_FIXTURE_XIP_ADDRESS;
// With the pad file at 0x48, the module file at 0x68 and its TE section's data at file offset
// 0x38, the TE header lies 0xA0 bytes into the volume.
constexpr uint32_t kTeInVolume = 0xA0;
constexpr uint32_t kTeInFile = 0x38;

std::vector<uint8_t> Peim() { return image::BuildPeimFile(FixtureTe(), {}); }

std::vector<uint8_t> Volume(uint32_t base, uint32_t size) {
  return image::BuildVolume({{"m.ffs", Peim()}}, {base, size, 0x1000});
}

// The module inserted into the compressed PEI volume of the firmware fixture; the TE header of
// the inserted file (its data at file offset 0x18, the TE section's data 0x20 further) lies
// where the insertion placed it to run.
struct Inserted {
  std::vector<uint8_t> image;
  uint32_t teAddress;
};
Inserted InsertedModule(const std::vector<uint8_t>& firmware = CompressedImage()) {
  const image::InsertResult r = image::InsertPeims(firmware, {{"m.te", FixtureTe(), {}}});
  return {r.image, static_cast<uint32_t>(kPeiRunAddress + r.fileOffsets[0] + kTeInFile)};
}

// An image that is one volume, as long as the file, the PEI volume compressed in it.
std::vector<uint8_t> OneVolumeImage() { return MainVolume(Compress(SectionStream(PeiVolume()))); }

struct LocateCase {
  const char* label;
  std::vector<uint8_t> bytes;
  std::optional<uint32_t> base;
  ModuleContainer container;
  uint32_t teAddress;
  uint32_t rebasedFor;  // where the TE found runs unrelocated
};

TEST(LocateModule, FindsTheTeAndWhereItsHeaderLies) {
  const image::TeImage te = FixtureTe();
  const LocateCase cases[] = {
      {"volume ending at 4 GiB, default base", Volume(0xFFFF0000, 0x10000), std::nullopt,
       ModuleContainer::kVolume, 0xFFFF0000 + kTeInVolume, 0xFFFF0000 + kTeInVolume},
      {"volume, base given", Volume(0xFFFF0000, 0x10000), 0xFFFF0000, ModuleContainer::kVolume,
       0xFFFF0000 + kTeInVolume, 0xFFFF0000 + kTeInVolume},
      {"volume low in memory", Volume(0x00800000, 0x4000), 0x00800000, ModuleContainer::kVolume,
       0x00800000 + kTeInVolume, 0x00800000 + kTeInVolume},
      {"volume built for elsewhere, default base", Volume(0x00800000, 0x4000), std::nullopt,
       ModuleContainer::kVolume, 0xFFFFC000 + kTeInVolume, 0x00800000 + kTeInVolume},
      {"FFS file", Peim(), 0x1000, ModuleContainer::kFfsFile, 0x1000 + kTeInFile, kXip},
      {"whole image, the module's volume last, ending at 4 GiB",
       Concat(SecVolume(), Volume(0xFFFF0000, 0x10000)), std::nullopt, ModuleContainer::kImage,
       0xFFFF0000 + kTeInVolume, 0xFFFF0000 + kTeInVolume},
      {"whole image, base given", Concat(SecVolume(), Volume(0xFFFF0000, 0x10000)), 0xFFFEF000,
       ModuleContainer::kImage, 0xFFFF0000 + kTeInVolume, 0xFFFF0000 + kTeInVolume},
      {"whole image starting with code, not a volume",
       Concat(std::vector<uint8_t>(0x1000, 0x90), Volume(0xFFFF0000, 0x10000)), std::nullopt,
       ModuleContainer::kImage, 0xFFFF0000 + kTeInVolume, 0xFFFF0000 + kTeInVolume},
      {"whole image, the module inside compressed data", InsertedModule().image, std::nullopt,
       ModuleContainer::kImage, InsertedModule().teAddress, InsertedModule().teAddress},
      {"whole image of one volume, the module inside compressed data",
       InsertedModule(OneVolumeImage()).image, std::nullopt, ModuleContainer::kImage,
       InsertedModule(OneVolumeImage()).teAddress, InsertedModule(OneVolumeImage()).teAddress},
      {"bare TE, default base", te.Bytes(), std::nullopt, ModuleContainer::kTe, kXip, kXip},
      {"bare TE, base given", te.Bytes(), 0x2000, ModuleContainer::kTe, 0x2000, kXip},
  };
  for (const LocateCase& c : cases) {
    SCOPED_TRACE(c.label);
    const image::LocatedModule found = image::LocateModule(c.bytes, c.base);
    EXPECT_EQ(found.container, c.container);
    EXPECT_EQ(found.teAddress, c.teAddress);
    EXPECT_EQ(found.te.Bytes(), te.Rebased(c.rebasedFor).Bytes());
    EXPECT_EQ(found.te.LinkedAddress(), c.rebasedFor);
  }
}

struct LocateFault {
  const char* fault;
  std::vector<uint8_t> bytes;
  std::optional<uint32_t> base;
};

TEST(LocateModule, RejectsBrokenOrForeignInputNamingTheFault) {
  std::vector<uint8_t> badHeader = Volume(0xFFFF0000, 0x10000);
  badHeader[0x2C] ^= 0x01;  // an attribute bit, the header checksum no longer zero
  std::vector<uint8_t> badFile = Volume(0xFFFF0000, 0x10000);
  badFile[0x68 + 0x40] ^= 0x01;  // inside the module's data
  image::Guid other = image::kModuleFileGuid;
  other.Data1 = 7;
  const std::vector<uint8_t> noTe =
      image::BuildFfsFile(other, image::kFfsTypePeim, 8, {4, 0, 0, 0x19});
  const std::vector<uint8_t> junkTe =
      image::BuildFfsFile(other, image::kFfsTypePeim, 8, {8, 0, 0, 0x12, 0, 0, 0, 0});
  const LocateFault faults[] = {
      {"bad volume header checksum", badHeader, std::nullopt},
      {"file AC0F2E15-0D7E-4054-AF60-06B574AA1245 at offset 0x68: bad data checksum", badFile,
       std::nullopt},
      {"no firmware volume in the image, nor one nested in its volume-image, LZMA, CRC32 or "
       "uncompressed sections, holds a file named AC0F2E15-0D7E-4054-AF60-06B574AA1245",
       image::BuildVolume({{"other.ffs", noTe}}, {0xFFFF0000, 0x10000, 0x1000}), std::nullopt},
      {"volume of 0x10000 bytes at 0xFFFF1000 runs past 4 GiB", Volume(0xFFFF0000, 0x10000),
       0xFFFF1000},
      {"as an FFS file it needs the flash address of its first byte", Peim(), std::nullopt},
      {"the file is empty", {}, std::nullopt},
      {"a PE32 image, not a TE image; make the TE image from the linked module with `fwpack te`",
       image::ElfToPe32(FixtureElf(), "Fixture.elf"), std::nullopt},
      {"an ELF file, not a TE image; convert it with `fwpack te` first", FixtureElf(),
       std::nullopt},
      {"no firmware volume in the image, nor one nested in its volume-image, LZMA, CRC32 or "
       "uncompressed sections, holds a file named AC0F2E15-0D7E-4054-AF60-06B574AA1245 (the "
       "module)",
       CompressedImage(), std::nullopt},
      {"image of 0x11000 bytes at 0xFFFF0000 runs past 4 GiB",
       Concat(SecVolume(), Volume(0xFFFF0000, 0x10000)), 0xFFFF0000},
      {"FFS file of 0x", Peim(), 0xFFFFFF00},
      {"file 00000007-0D7E-4054-AF60-06B574AA1245 at offset 0x0 has no TE section", noTe, 0x1000},
      {"at offset 0x0: TE section: truncated TE header: 4 bytes", junkTe, 0x1000},
      {"bad data checksum",
       [] {
         auto b = Peim();
         b[0x50] ^= 1;
         return b;
       }(),
       0x1000},
      {"truncated TE header: 3 bytes", {'V', 'Z', 0}, std::nullopt},
  };
  for (const LocateFault& f : faults) {
    SCOPED_TRACE(f.fault);
    ExpectFormatError([&] { image::LocateModule(f.bytes, f.base); }, f.fault);
  }
}

}  // namespace
