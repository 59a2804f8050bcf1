// Firmware volumes: layout for a flash address, alignment and pad files, rebasing the TE
// inside, and the reader's checks of the header, the block map, every file and free space.
#include <algorithm>

#include "FirmwareFixture.h"
#include "image/Volume.h"

namespace {

using namespace image_test;
using image::FfsFile;
using image::VolumeInput;
using image::VolumeOptions;

constexpr uint8_t kRawFileType = 0x01;  // a file of plain data, no sections

std::vector<uint8_t> Peim() { return image::BuildPeimFile(FixtureTe(), {}); }

// nameByte serves twice, as the first GUID field and as the fill of the data. Files of one volume
// need different values, since the builder refuses a second file of the same name.
std::vector<uint8_t> RawFile(uint8_t nameByte, uint32_t alignment, size_t dataSize) {
  image::Guid name = image::kModuleFileGuid;
  name.Data1 = nameByte;
  return image::BuildFfsFile(name, kRawFileType, alignment,
                             std::vector<uint8_t>(dataSize, nameByte));
}

// One section of type around body, as the head of a file's data.
std::vector<uint8_t> Section(uint8_t type, const std::vector<uint8_t>& body) {
  // The header is one little-endian word with the size in its low 24 bits, counting these 4 header
  // bytes, and the type in the top byte. A 4-byte body with type 0x12 gives 0x12000008, stored as
  // 08 00 00 12. The section must stay below 16 MiB, or its size would run into the type.
  const uint32_t size = static_cast<uint32_t>(body.size() + 4);
  std::vector<uint8_t> out(size);
  Store32(out, 0, size | uint32_t{type} << 24);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// from must not be past the end of v. If it equals the size, the range is empty and counts as
// erased.
bool Erased(const std::vector<uint8_t>& v, uint64_t from) {
  return std::all_of(v.begin() + from, v.end(), [](uint8_t b) { return b == 0xFF; });
}

TEST(Volume, LaysTheModuleOutForItsFlashAddress) {
  const image::TeImage te = FixtureTe();
  // Each case is base, size and block size, giving 16, 8 and 16 blocks. The first and third
  // volumes end exactly at 4 GiB, the highest end the builder accepts; the second lies low in the
  // address space.
  const VolumeOptions cases[] = {
      {0xFFFF0000, 0x10000, 0x1000}, {0x00800000, 0x4000, 0x800}, {0xFFFFE000, 0x2000, 0x200}};
  for (const VolumeOptions& o : cases) {
    SCOPED_TRACE(o.base);
    const std::vector<uint8_t> v = image::BuildVolume({{"module.ffs", Peim()}}, o);
    ASSERT_EQ(v.size(), o.size);
    // ParseVolume throws on a bad checksum, block map or file, so getting past this line already
    // shows that the volume is well formed. The checks below pin the particular values.
    const image::FirmwareVolume fv = image::ParseVolume(v);
    const image::FvHeader& h = fv.Header;
    EXPECT_TRUE(std::all_of(h.ZeroVector, h.ZeroVector + 16, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(image::GuidText(h.FileSystemGuid), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
    EXPECT_EQ(h.FvLength, o.size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data() + 0x28), 4), "_FVH");
    // Bits 16 to 20 hold the alignment as a power of two, here 7 for 128. Bit 11, the 0x08 in the
    // second byte, is the erase polarity.
    EXPECT_EQ(h.Attributes, 0x0007FEFFu);  // read/write/lock capabilities, memory mapped, erase
                                           // polarity 1, 128-byte alignment
    EXPECT_EQ(h.HeaderLength, 0x48);
    EXPECT_EQ(h.ExtHeaderOffset, 0);
    EXPECT_EQ(h.Revision, 2);
    EXPECT_EQ(Load32(v, 0x38), o.size / o.blockSize);
    EXPECT_EQ(Load32(v, 0x3C), o.blockSize);
    EXPECT_EQ(Load32(v, 0x40), 0u);
    EXPECT_EQ(Load32(v, 0x44), 0u);

    // A pad file from the header to where the module's data lands on 128 bytes.
    ASSERT_EQ(fv.Files.size(), 2u);
    // The pad file exists because the module's 24-byte file header must end on a multiple of 128:
    // with data at 0x80 the header starts at 0x68, leaving 0x20 bytes after the volume header to
    // fill.
    const FfsFile& pad = fv.Files[0];
    const FfsFile& module = fv.Files[1];
    EXPECT_EQ(pad.Header.Type, image::kFfsTypePad);
    EXPECT_EQ(pad.Offset, 0x48u);
    EXPECT_EQ(pad.Offset + pad.Size, module.Offset);
    EXPECT_EQ(module.Header.Name, image::kModuleFileGuid);
    EXPECT_EQ(module.DataOffset() % 128, 0u);
    // Files start on 8-byte boundaries, so free space starts at the next one after the module: an
    // end at 0x1A3 would give 0x1A8.
    EXPECT_EQ(fv.FreeOffset, (module.Offset + module.Size + 7) / 8 * 8);
    EXPECT_TRUE(Erased(v, fv.FreeOffset));

    // The TE inside runs unrelocated where its header lies in flash.
    const auto section = image::FindFfsSection(v, module, image::kSectionTe);
    ASSERT_TRUE(section);
    // Section offsets count from the start of the file, so the address is the volume's base plus
    // the file's offset plus the section's data offset.
    const uint32_t teAddress =
        o.base + static_cast<uint32_t>(module.Offset + section->DataOffset());
    EXPECT_EQ(teAddress % 32, 0u);
    // Comparing with the fixture rebased to this same address shows that the builder relocated for
    // the final position and changed nothing else in the TE.
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + module.Offset + section->DataOffset(),
                                   v.begin() + module.Offset + section->Offset + section->Size),
              te.Rebased(teAddress).Bytes());
  }
}

struct AlignmentCase {
  const char* label;
  std::vector<std::pair<uint32_t, size_t>> files;  // data alignment, data size
  size_t pads;
};

TEST(Volume, PutsEachFileAtItsDataAlignment) {
  // After the 0x48-byte volume header, a first file has its data at 0x60. In the narrow case that
  // file ends at 0x60, and data at 0x80 would put the next header at 0x68, a gap of 8 bytes where
  // a pad file needs 24. The data therefore moves on to 0x100 and the pad file fills 0x60 to 0xE8.
  // In the last case the 16-aligned file needs no pad file, as its data falls on 0x10020 by
  // itself.
  const AlignmentCase cases[] = {
      {"no gaps", {{8, 1}, {16, 0}, {8, 7}}, 0},
      {"a gap wide enough for a pad file", {{128, 4}}, 1},
      {"a gap too narrow for a pad header moves on by the alignment", {{8, 0}, {128, 0}}, 1},
      {"large alignments", {{4096, 10}, {512, 1}, {65536, 3}, {16, 2}}, 3},
  };
  for (const AlignmentCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<VolumeInput> inputs;
    uint32_t largest = 8;
    for (const auto& [alignment, size] : c.files) {
      // Each file is named by its index, so the names read back below show whether the builder
      // kept the input order.
      inputs.push_back({"f" + std::to_string(inputs.size()),
                        RawFile(static_cast<uint8_t>(inputs.size()), alignment, size)});
      largest = std::max(largest, alignment);
    }
    // The base has to be a multiple of the largest data alignment, 65536 here, or the builder
    // refuses the volume: alignment within the volume must also hold in flash.
    const std::vector<uint8_t> v = image::BuildVolume(inputs, {0xFFFC0000, 0x40000, 0x1000});
    const image::FirmwareVolume fv = image::ParseVolume(v);  // checks every file's alignment
    std::vector<uint32_t> names;
    size_t pads = 0;
    for (const FfsFile& f : fv.Files) {
      if (f.Header.Type == image::kFfsTypePad) {
        ++pads;
        EXPECT_TRUE(std::all_of(v.begin() + f.DataOffset(), v.begin() + f.Offset + f.Size,
                                [](uint8_t b) { return b == 0xFF; }));
      } else {
        names.push_back(f.Header.Name.Data1);
        // The name has just been pushed, so size() - 1 is the index of this file among the inputs,
        // with pad files left out of the count.
        EXPECT_EQ(f.DataOffset() % c.files[names.size() - 1].first, 0u);
      }
    }
    std::vector<uint32_t> inOrder(c.files.size());
    for (uint32_t i = 0; i < inOrder.size(); ++i) inOrder[i] = i;
    EXPECT_EQ(names, inOrder);
    EXPECT_EQ(pads, c.pads);
    // The volume's header states the strictest alignment among its files as an exponent: 65536 is
    // stored as 16, and 8 as 3.
    EXPECT_EQ(1u << ((fv.Header.Attributes >> 16) & 0x1F), largest);
  }
}

struct BuildFault {
  const char* fault;
  std::vector<VolumeInput> inputs;
  VolumeOptions options;
};

TEST(Volume, BuilderRejectsWhatCannotBeLaidOut) {
  const std::vector<uint8_t> peim = Peim();
  image::Guid other = image::kModuleFileGuid;
  other.Data1 = 1;
  // A PEIM whose TE section starts right at its 8-byte aligned data: the TE header misses 32 bytes.
  const std::vector<uint8_t> misplacedTe = image::BuildFfsFile(
      other, image::kFfsTypePeim, 8, Section(image::kSectionTe, FixtureTe().Bytes()));
  // The body has the TE signature but ends after 4 bytes, well short of a TE header. The file's
  // own checksums are good, so the fault comes up only when the builder turns to the TE inside.
  const std::vector<uint8_t> brokenTe = image::BuildFfsFile(
      other, image::kFfsTypePeim, 8, Section(image::kSectionTe, {'V', 'Z', 0, 0}));
  // The file that does not fit takes 0x2000 + 24 = 8216 bytes from 0x48, which ends 96 bytes past
  // 0x2000. The misplaced TE follows the 24-byte file header and the 4-byte section header: 0x48 +
  // 24 + 4 = 0x64, which is 4 past a multiple of 32.
  const BuildFault faults[] = {
      {"block size is 0", {{"m.ffs", peim}}, {0xFFFF0000, 0x10000, 0}},
      {"volume size 0x10800 is not a nonzero multiple of the block size 0x1000",
       {{"m.ffs", peim}},
       {0xFFFE0000, 0x10800, 0x1000}},
      {"volume size 0x0 is not a nonzero multiple", {{"m.ffs", peim}}, {0xFFFE0000, 0, 0x1000}},
      {"volume size 0xFFFFE000 is more than the 16 MiB a flash part holds here",
       {{"m.ffs", peim}},
       {0, 0xFFFFE000, 0x1000}},
      {"volume size 0x1001000 is more than the 16 MiB", {{"m.ffs", peim}}, {0, 0x1001000, 0x1000}},
      {"leaves no room for the 72-byte header", {}, {0xFFFF0000, 0x40, 0x40}},
      {"runs past 4 GiB", {{"m.ffs", peim}}, {0xFFFF1000, 0x10000, 0x1000}},
      {"volume base 0xFFFE0040 is not a multiple of 128, the data alignment of m.ffs",
       {{"m.ffs", peim}},
       {0xFFFE0040, 0x10000, 0x1000}},
      {"big.ffs: 8216 bytes at volume offset 0x48 do not fit the 0x2000-byte volume (96 bytes "
       "short)",
       {{"big.ffs", RawFile(1, 8, 0x2000)}},
       {0xFFFFE000, 0x2000, 0x1000}},
      {"second.ffs: a second file named AC0F2E15-0D7E-4054-AF60-06B574AA1245 (also in first.ffs)",
       {{"first.ffs", peim}, {"second.ffs", peim}},
       {0xFFFF0000, 0x10000, 0x1000}},
      {"junk.ffs: file header at offset 0x0 runs past the end",
       {{"junk.ffs", std::vector<uint8_t>(10, 0)}},
       {0xFFFF0000, 0x10000, 0x1000}},
      {"m.ffs: file AC0F2E15-0D7E-4054-AF60-06B574AA1245 at offset 0x0: bad data checksum",
       {{"m.ffs",
         [&] {
           auto b = peim;
           // Byte 200 lies beyond the 24-byte file header, so only the data checksum fails and the
           // message can still name the file.
           b[200] ^= 1;
           return b;
         }()}},
       {0xFFFF0000, 0x10000, 0x1000}},
      {"odd.ffs: TE section: the TE image would lie at 0xFFFF0064, not on a 32-byte boundary",
       {{"odd.ffs", misplacedTe}},
       {0xFFFF0000, 0x10000, 0x1000}},
      {"bad.ffs: TE section: truncated TE header",
       {{"bad.ffs", brokenTe}},
       {0xFFFF0000, 0x10000, 0x1000}},
  };
  for (const BuildFault& f : faults) {
    SCOPED_TRACE(f.fault);
    ExpectFormatError([&] { image::BuildVolume(f.inputs, f.options); }, f.fault);
  }
}

// A fault made in a good volume (the module volume at 0xFFFF0000: pad file at 0x48, module at
// 0x68).
struct ParseFault {
  const char* fault;
  void (*apply)(std::vector<uint8_t>&);
};

TEST(Volume, ReaderNamesEachFault) {
  const std::vector<uint8_t> good =
      image::BuildVolume({{"m.ffs", Peim()}}, {0xFFFF0000, 0x10000, 0x1000});
  // Cases that change a header field checked after the header checksum reseal the header; without
  // that, each of them would end in the checksum fault. The signature and length cases need no
  // resealing, because those checks come first.
  const ParseFault faults[] = {
      {"truncated volume header: 32 bytes", [](std::vector<uint8_t>& v) { v.resize(32); }},
      {"bad volume signature 0x48564658", [](std::vector<uint8_t>& v) { v[0x28] = 'X'; }},
      {"volume length 0x10000 is not the input's 0x10001 bytes",
       [](std::vector<uint8_t>& v) { v.push_back(0xFF); }},
      {"bad volume header checksum", [](std::vector<uint8_t>& v) { v[0] = 1; }},
      {"bad volume header checksum", [](std::vector<uint8_t>& v) { v[0x3C] ^= 0x10; }},
      {"volume revision 1 is not 2",
       [](std::vector<uint8_t>& v) {
         v[0x37] = 1;
         ResealHeader(v);
       }},
      {"is not FFS v2",
       [](std::vector<uint8_t>& v) {
         v[0x10] ^= 1;
         ResealHeader(v);
       }},
      {"erase polarity is 0",
       [](std::vector<uint8_t>& v) {
         // Attributes start at 0x2C, so bit 11, the erase polarity, is bit 3 of the byte at 0x2D.
         v[0x2D] &= ~0x08;
         ResealHeader(v);
       }},
      {"volume header length 0x3E is invalid",
       [](std::vector<uint8_t>& v) {
         v[0x30] = 0x3E;
         ResealHeader(v);
       }},
      {"block map has no {0, 0} end",
       [](std::vector<uint8_t>& v) {
         // This makes the {0, 0} entry that ends the block map nonzero, so the map runs to the end
         // of the header without an end.
         v[0x40] = 1;
         ResealHeader(v);
       }},
      {"block map covers 0x11000 bytes",
       [](std::vector<uint8_t>& v) {
         // One block more than the volume has: 17 blocks of 0x1000 bytes make 0x11000, while the
         // volume length still says 0x10000.
         v[0x38] += 1;
         ResealHeader(v);
       }},
      {"file FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF at offset 0x48: bad data checksum",
       [](std::vector<uint8_t>& v) { v[0x48 + 24] = 0; }},
      {"file AC0F2E15-0D7E-4054-AF60-06B574AA1245 at offset 0x68: bad header checksum",
       [](std::vector<uint8_t>& v) { v[0x68 + 0x12] = 0x07; }},
      {"file AC0F2E15-0D7E-4054-AF60-06B574AA1245 at offset 0x68: bad data checksum",
       [](std::vector<uint8_t>& v) { v[0x100] ^= 0x80; }},
      {"free space from offset 0x", [](std::vector<uint8_t>& v) { v[0xFFFF] = 0xFE; }},
      {"holds a non-erased byte at 0x8000", [](std::vector<uint8_t>& v) { v[0x8000] = 0; }},
      {"volume extended header at 0x8000 points into erased space",
       [](std::vector<uint8_t>& v) { v = WithHeaderField(v, 0x34, uint16_t{0x8000}); }},
      {"volume extended header at 0x30 lies outside the volume's data",
       [](std::vector<uint8_t>& v) { v = WithHeaderField(v, 0x34, uint16_t{0x30}); }},
  };
  for (const ParseFault& f : faults) {
    SCOPED_TRACE(f.fault);
    // Each fault is applied to a new copy, so faults do not add up from case to case.
    std::vector<uint8_t> v = good;
    f.apply(v);
    ExpectFormatError([&] { image::ParseVolume(v); }, f.fault);
  }
}

}  // namespace
