// Finding a firmware image's PEI and DXE cores and the machine each is built for, on the
// synthetic firmware of the insertion tests: cores in a compressed volume, one missing, one
// built for x64, one without an image.
#include "FirmwareFixture.h"
#include "image/Cores.h"
#include "image/Pe.h"

namespace {

using namespace image_test;

const image::Guid kDxeCoreGuid = NamedGuid(0xD0D0D0D0);

// A DXE core file whose PE32 image is headers only, built for machine.
std::vector<uint8_t> DxeCoreFile(uint16_t machine) {
  std::vector<uint8_t> pe(sizeof(image::DosHeader) + sizeof(image::PeFileHeader) +
                          sizeof(image::PeOptionalHeader32));
  Store16(pe, offsetof(image::DosHeader, Magic), image::kDosMagic);
  Store32(pe, offsetof(image::DosHeader, PeHeaderOffset), sizeof(image::DosHeader));
  Store32(pe, sizeof(image::DosHeader) + offsetof(image::PeFileHeader, Signature),
          image::kPeSignature);
  Store16(pe, sizeof(image::DosHeader) + offsetof(image::PeFileHeader, Machine), machine);
  std::vector<uint8_t> sections;
  image::AppendSection(sections, image::kSectionPe32, pe);
  return image::BuildFfsFile(kDxeCoreGuid, image::kFfsTypeDxeCore, 8, sections);
}

TEST(Cores, EachCoreWithItsMachineAndWhereItLies) {
  const std::vector<image::FoundCore> cores = image::FindCores(CompressedImage(
      PeiVolume({DxeCoreFile(image::kMachineX64)})));
  ASSERT_EQ(cores.size(), 2u);
  EXPECT_STREQ(cores[0].phase, "PEI");
  EXPECT_EQ(cores[0].machine, image::kMachineIa32);
  EXPECT_NE(cores[0].where.find("LZMA section"), std::string::npos) << cores[0].where;
  EXPECT_NE(cores[0].where.find(image::GuidText(kCoreGuid)), std::string::npos) << cores[0].where;
  EXPECT_STREQ(cores[1].phase, "DXE");
  EXPECT_EQ(cores[1].machine, image::kMachineX64);
  EXPECT_NE(cores[1].where.find(image::GuidText(kDxeCoreGuid)), std::string::npos)
      << cores[1].where;
}

TEST(Cores, AMissingCoreIsLeftOutAndOneWithoutAnImageRefused) {
  const std::vector<image::FoundCore> cores = image::FindCores(CompressedImage());
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_STREQ(cores[0].phase, "PEI");
  EXPECT_TRUE(image::FindCores(SecVolume()).empty());

  std::vector<uint8_t> raw;
  image::AppendSection(raw, image::kSectionRaw, {1, 2, 3, 4});
  const std::vector<uint8_t> imageless =
      image::BuildFfsFile(kDxeCoreGuid, image::kFfsTypeDxeCore, 8, raw);
  ExpectFormatError([&] { image::FindCores(CompressedImage(PeiVolume({imageless}))); },
                    "the DXE core holds no PE32 or TE image");
}

}  // namespace
