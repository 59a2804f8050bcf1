// The firmware images Debian ships for virtual machines, as fwpack insert finds them: the PEI
// volume of each x86 build whose PEI phase is IA-32, and each other PEI phase refused by the
// machine its PEI core is built for (as measured on these images: the 4 MiB x64 build runs its
// PEI phase in IA-32, the 2 MiB one in x64); and the machines of each image's PEI and DXE cores.
// An image that is not installed is skipped.
#include <filesystem>

#include "Fixture.h"
#include "image/Cores.h"
#include "image/Insert.h"
#include "image/Pe.h"

namespace {

using namespace image_test;

struct DebianImage {
  const char* path;
  const char* package;
  const char* fault;  // nullptr: the PEI volume is found and nothing in the image is damaged
};

TEST(DebianFirmware, PeiPhaseMachineDecides) {
  const DebianImage images[] = {
      {"/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "ovmf-ia32", nullptr},
      {"/usr/share/OVMF/OVMF_CODE_4M.fd", "ovmf", nullptr},
      {"/usr/share/OVMF/OVMF_CODE.fd", "ovmf",
       "is built for x64 (machine 0x8664): this firmware's PEI phase runs in 64-bit mode"},
      {"/usr/share/AAVMF/AAVMF_CODE.fd", "qemu-efi-aarch64",
       "is built for AArch64 (machine 0xAA64): this firmware's PEI phase runs on AArch64"},
      {"/usr/share/AAVMF/AAVMF32_CODE.fd", "qemu-efi-arm",
       "is built for ARM (machine 0x1C2): this firmware's PEI phase runs on ARM"},
  };
  std::string missing;
  for (const DebianImage& i : images) {
    SCOPED_TRACE(i.path);
    if (!std::filesystem::exists(i.path)) {
      missing += std::string(" ") + i.path + " (" + i.package + ")";
      continue;
    }
    const std::vector<uint8_t> firmware = image::ReadFile(i.path);
    if (i.fault) {
      ExpectFormatError(
          [&] {
            image::InsertPeims(firmware, {{"m.te", FixtureTe(), {}}});
          },
          i.fault);
    } else {
      EXPECT_FALSE(image::FindPeiVolume(firmware).where.empty());
      EXPECT_EQ(image::CheckImage(firmware).damage, std::vector<std::string>{});
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

// The x64 builds keep their DXE phase in x64 whatever their PEI phase: what makes the 4 MiB
// one need a 64-bit processor although its PEIMs are IA-32.
TEST(DebianFirmware, CoresNameTheirMachines) {
  struct Expected {
    const char* path;
    const char* package;
    uint16_t pei, dxe;
  };
  const Expected images[] = {
      {"/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "ovmf-ia32", image::kMachineIa32,
       image::kMachineIa32},
      {"/usr/share/OVMF/OVMF_CODE_4M.fd", "ovmf", image::kMachineIa32, image::kMachineX64},
      {"/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "ovmf", image::kMachineIa32, image::kMachineX64},
      {"/usr/share/OVMF/OVMF_CODE.fd", "ovmf", image::kMachineX64, image::kMachineX64},
      {"/usr/share/AAVMF/AAVMF_CODE.fd", "qemu-efi-aarch64", 0xAA64, 0xAA64},
      {"/usr/share/AAVMF/AAVMF32_CODE.fd", "qemu-efi-arm", 0x01C2, 0x01C2},
  };
  std::string missing;
  for (const Expected& i : images) {
    SCOPED_TRACE(i.path);
    if (!std::filesystem::exists(i.path)) {
      missing += std::string(" ") + i.path + " (" + i.package + ")";
      continue;
    }
    const std::vector<image::FoundCore> cores = image::FindCores(image::ReadFile(i.path));
    ASSERT_EQ(cores.size(), 2u);
    EXPECT_EQ(cores[0].machine, i.pei) << cores[0].where;
    EXPECT_EQ(cores[1].machine, i.dxe) << cores[1].where;
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

}  // namespace
