// Inserting PEIM files into the PEI volume of a firmware image: finding the volume through its
// containers, the run address its images agree on, the files placed and rebased there, the
// containers rewritten outward, and the faults that stop it. LZMA round trips.
#include <algorithm>
#include <optional>
#include <set>

#include "FirmwareFixture.h"
#include "image/Hex.h"
#include "image/Insert.h"
#include "image/Locate.h"
#include "image/Pe.h"
#include "image/Tree.h"
#include "module/policy/PolicyRecords.h"

namespace {

using namespace image_test;
using image::FfsFile;
using image::FfsSection;

// Both names serve as search keys in the tests below. FindSection and the fault cases pick files
// out of a volume by GUID, so the second PEIM needs one that differs from the module's and the
// core's.
const image::Guid kDumpGuid = NamedGuid(0xD0D0D0D0);
const image::Guid kPolicyPpiGuid = MEMORY_INIT_POLICY_PPI_GUID;

// The module with dependency TRUE and a consumer waiting for the policy PPI, as the boot test
// under a real PEI foundation inserts them (the fixture TE stands in for both).
std::vector<image::PeimInput> Peims() {
  // The module keeps its default file name, which the placement test expects to be
  // kModuleFileGuid. Only its dependency is set here.
  image::PeimFileOptions module;
  module.depex = image::Depex::kTrue;
  // The order of the returned list matters: fileOffsets[0] is later read as the module's place and
  // fileOffsets[1] as the dump's.
  image::PeimFileOptions dump;
  dump.name = "PolicyDump";
  dump.fileName = kDumpGuid;
  dump.depex = image::Depex::kPpi;
  dump.depexPpi = kPolicyPpiGuid;
  return {{"module.te", FixtureTe(), module}, {"dump.te", FixtureTe(), dump}};
}

// Copies the half-open range from offset to offset + size. Nothing checks the range, so callers
// must keep it inside the vector.
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& from, uint64_t offset, uint64_t size) {
  return {from.begin() + offset, from.begin() + offset + size};
}

// A PEIM file holding the headers of a PE32 image (as far as its ImageBase).
std::vector<uint8_t> Pe32File(const image::Guid& name) {
  // Only the three headers, back to back, with no section table and no code. Fields not set below
  // stay 0, ImageBase among them, until ClaimRunAddress writes it.
  std::vector<uint8_t> pe(sizeof(image::DosHeader) + sizeof(image::PeFileHeader) +
                          sizeof(image::PeOptionalHeader32));
  image::DosHeader dos{};
  dos.Magic = image::kDosMagic;
  // The PE header follows the DOS header directly, so code that needs a PE field can reach it by
  // adding sizeof(DosHeader) to the start of the image, as ClaimRunAddress and X64PeCore do.
  dos.PeHeaderOffset = sizeof(dos);
  image::PeFileHeader file{};
  file.Signature = image::kPeSignature;
  file.Machine = image::kMachineIa32;
  file.SizeOfOptionalHeader = sizeof(image::PeOptionalHeader32);
  image::PeOptionalHeader32 optional{};
  optional.Magic = image::kPe32Magic;
  std::memcpy(pe.data(), &dos, sizeof(dos));
  std::memcpy(pe.data() + sizeof(dos), &file, sizeof(file));
  std::memcpy(pe.data() + sizeof(dos) + sizeof(file), &optional, sizeof(optional));
  std::vector<uint8_t> data;
  image::AppendSection(data, image::kSectionPe32, pe);
  return image::BuildFfsFile(name, image::kFfsTypePeim, 8, data);
}

// The section of type in the file called name inside volume, as (volume offset of its data,
// section); fails the test when there is none.
std::pair<uint64_t, FfsSection> FindSection(const std::vector<uint8_t>& volume,
                                            const image::Guid& name, uint8_t type) {
  // Walks the parsed files in volume order and returns the first one that has both the name and
  // the section. A file of that name without the section does not end the search.
  for (const FfsFile& file : image::ParseVolume(volume).Files) {
    if (!(file.Header.Name == name)) continue;
    const std::optional<FfsSection> s = image::FindFfsSection(volume, file, type);
    // A section's DataOffset() counts from the start of its file, so the file's offset is added to
    // get a volume offset. The section itself is returned unchanged, which lets TeCoreFor subtract
    // DataOffset() again to get back to the file.
    if (s) return {file.Offset + s->DataOffset(), *s};
  }
  // ADD_FAILURE records the failure but does not stop the test, so a value must still be returned:
  // offset 0 and an empty section.
  ADD_FAILURE() << "no section " << int{type} << " in " << image::GuidText(name);
  return {0, {}};
}

// Rewrites the image base of the image (section type) in file name so that it claims the volume
// runs at kPeiRunAddress + delta, then renews the file's checksums.
std::vector<uint8_t> ClaimRunAddress(std::vector<uint8_t> volume, const image::Guid& name,
                                     uint8_t type, uint32_t delta) {
  // The file list is parsed once, before the writes. That holds because the writes change four
  // bytes of an image base and the checksums, never a size or an offset.
  for (const FfsFile& file : image::ParseVolume(volume).Files) {
    if (!(file.Header.Name == name)) continue;
    // The named file must hold a section of this type, since the result is dereferenced without a
    // test.
    const uint64_t at = file.Offset + image::FindFfsSection(volume, file, type)->DataOffset();
    if (type == image::kSectionPe32) {
      // Pe32File leaves ImageBase at 0, so the whole address is written: the run address, plus the
      // image's offset in the volume, plus delta. With a run address of 0x820000 and delta 0x20,
      // subtracting the offset again gives 0x820020, the address a fault case below expects.
      Store32(volume,
              at + sizeof(image::DosHeader) + sizeof(image::PeFileHeader) +
                  offsetof(image::PeOptionalHeader32, ImageBase),
              static_cast<uint32_t>(kPeiRunAddress + at + delta));
    } else {
      // A TE image was already rebased for its place when the volume was built, so adding delta to
      // the stored base is enough to shift the address it implies for the volume.
      const size_t base = at + offsetof(image::TeHeader, ImageBase);
      Store32(volume, base, Load32(volume, base) + delta);
    }
    // The data changed, so the file's checksums must be renewed. Otherwise parsing would stop at a
    // bad data checksum and the test would not reach the comparison of run addresses.
    image::SealFfsFile(volume, file.Offset);
  }
  return volume;
}

// A file of type whose data is one section of sectionType around body.
std::vector<uint8_t> OneSectionFile(const image::Guid& name, uint8_t type, uint8_t sectionType,
                                    const std::vector<uint8_t>& body) {
  // The section is built first and then wrapped, so the file's size and checksums cover the
  // section header as well as body.
  std::vector<uint8_t> data;
  image::AppendSection(data, sectionType, body);
  return image::BuildFfsFile(name, type, 8, data);
}

// One firmware layout and what an insertion into it must report: the path of containers down to
// the PEI volume, outermost first, and how many LZMA sections had to be encoded again on the way
// back out.
struct ContainerCase {
  const char* label;
  std::vector<uint8_t> image;
  const char* where;
  size_t recompressions;
};

// Runs the same insertion through several container layouts. The volume's path and the
// recompression count differ from case to case; the run address, the placement and the untouched
// bytes must come out the same.
TEST(InsertPeims, PlacesTheFilesForWhereTheVolumeRunsAndRewritesItsContainers) {
  const std::string file = "file " + image::GuidText(kOuterGuid);
  const ContainerCase cases[] = {
      {"compressed inside the main volume, as the virtual machine's firmware", CompressedImage(),
       "volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > LZMA section at "
       "data offset 0x0 > volume-image section at data offset 0xC",
       1},
      {"at the top of the image", Concat(PeiVolume(), SecVolume()), "volume at image offset 0x0",
       0},
      {"after a volume of another file system, in an uncompressed volume-image section",
       [] {
         // SecVolume is 0x1000 bytes long, so the volume after this one starts at image offset
         // 0x1000, the offset the expected path begins with. The search has to step over the first
         // volume by its length.
         std::vector<uint8_t> store = SecVolume();
         store[0x10] ^= 0xFF;  // a file system GUID other than FFS v2: a variable store, say
         return Concat(store,
                       Concat(image::BuildVolume(
                                  {{"outer", OneSectionFile(kOuterGuid, 0x0B, 0x17, PeiVolume())}},
                                  {kMainVolumeBase, kMainVolumeSize, 0x1000}),
                              SecVolume()));
       }(),
       "volume at image offset 0x1000 > file 0BEEF000-1111-2222-3344-5566778899AA > volume-image "
       "section at data offset 0x0",
       0},
      {"a PE32 image agreeing with the TE image",
       CompressedImage(ClaimRunAddress(PeiVolume({Pe32File(NamedGuid(0x9E329E32))}),
                                       NamedGuid(0x9E329E32), image::kSectionPe32, 0)),
       "volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > LZMA section at "
       "data offset 0x0 > volume-image section at data offset 0xC",
       1},
  };
  for (const ContainerCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The volume as it was found before the insertion. FindPeiVolume and InsertPeims must name the
    // same path, and its bytes are the reference for what may not change.
    const image::PeiVolume before = image::FindPeiVolume(c.image);
    const image::InsertResult r = image::InsertPeims(c.image, Peims());
    EXPECT_EQ(r.volume.where, c.where);
    EXPECT_EQ(before.where, c.where);
    EXPECT_EQ(r.volume.runAddress, kPeiRunAddress);
    // The image keeps its size: growth is taken from free space inside the containers. The
    // comparison from the end of the image below relies on this, hence ASSERT.
    ASSERT_EQ(r.image.size(), c.image.size());
    EXPECT_EQ(r.recompressed.size(), c.recompressions);

    // What was there stays: the volume up to its old free space, and the last volume.
    const uint64_t oldFree = before.bytes.size() - r.freeBefore;
    // Everything in front of the old free space must be byte for byte the same. New files may only
    // start at or after oldFree.
    EXPECT_EQ(Bytes(r.volume.bytes, 0, oldFree), Bytes(before.bytes, 0, oldFree));
    EXPECT_EQ(Bytes(r.image, r.image.size() - 0x1000, 0x1000), SecVolume());

    // Each file at its alignment, its TE rebased to run unrelocated where it lies, its
    // dependency as asked; the free space after them is what the result reports.
    ASSERT_EQ(r.fileOffsets.size(), 2u);
    // In the order of Peims(), which is also the order of fileOffsets.
    const image::Guid names[] = {image::kModuleFileGuid, kDumpGuid};
    // The PPI dependency is 18 bytes long: the push opcode, the 16 bytes of the GUID as they lie
    // in memory, and the end opcode. The TRUE dependency needs just two.
    std::vector<uint8_t> ppiDepex = {image::kDepexPush};
    ppiDepex.insert(ppiDepex.end(), reinterpret_cast<const uint8_t*>(&kPolicyPpiGuid),
                    reinterpret_cast<const uint8_t*>(&kPolicyPpiGuid) + 16);
    ppiDepex.push_back(image::kDepexEnd);
    const std::vector<uint8_t> depexes[] = {{image::kDepexTrue, image::kDepexEnd}, ppiDepex};
    uint64_t end = 0;
    for (size_t i = 0; i < 2; ++i) {
      // Parsed at the reported offset rather than searched for, so this also proves that
      // fileOffsets points at real file headers.
      const FfsFile file =
          image::ParseFfsFile(r.volume.bytes, r.fileOffsets[i], r.volume.bytes.size());
      EXPECT_EQ(file.Header.Name, names[i]);
      EXPECT_GE(file.Offset, oldFree);
      // The data alignment is measured from the start of the volume. The 24-byte file header lies
      // before the aligned address, so the file itself starts 0x18 short of a multiple of 128.
      EXPECT_EQ(file.DataOffset() % 128, 0u);
      const auto [teAt, te] = FindSection(r.volume.bytes, names[i], image::kSectionTe);
      EXPECT_EQ(teAt % 32, 0u);
      // The image has to be the fixture rebased to the address it will occupy, run address plus
      // volume offset. A TE rebased for its place in the flash image, or for offset 0, would
      // differ here.
      EXPECT_EQ(Bytes(r.volume.bytes, teAt, te.DataSize()),
                FixtureTe().Rebased(static_cast<uint32_t>(kPeiRunAddress + teAt)).Bytes());
      const auto [depexAt, depex] = FindSection(r.volume.bytes, names[i], image::kSectionPeiDepex);
      EXPECT_EQ(Bytes(r.volume.bytes, depexAt, depex.DataSize()), depexes[i]);
      // Ends up as the end of the last file, because the files are visited in the order they were
      // placed.
      end = file.Offset + file.Size;
    }
    // Files start on 8-byte boundaries, so the free space is counted from the end rounded up: an
    // end of 0x1235 gives 0x1238, and the three bytes between are not counted as free.
    EXPECT_EQ(r.freeAfter, r.volume.bytes.size() - (end + 7) / 8 * 8);
    EXPECT_EQ(image::ParseVolume(r.volume.bytes).FreeOffset, r.volume.bytes.size() - r.freeAfter);
  }
}

// Takes the rewritten image apart by hand, from the main volume through the file and its section
// to the LZMA header, so that each size written on the way out is compared with the size of what
// it contains.
TEST(InsertPeims, EncodesAnewWithTheOriginalPropertiesAndTheRealSize) {
  const std::vector<uint8_t> image = CompressedImage();
  const image::InsertResult r = image::InsertPeims(image, Peims());
  // The checks below read recompressed[0], so the test must end here if the list is empty.
  ASSERT_EQ(r.recompressed.size(), 1u);
  EXPECT_EQ(r.recompressed[0].properties, kLzmaProperties);
  EXPECT_EQ(r.recompressed[0].dictionarySize, kLzmaDictionary);

  // The header as written: original properties and dictionary, the decoded size; the file and
  // the section sized for the new data, their checksums valid (ParseVolume checks them).
  const std::vector<uint8_t> main = Bytes(r.image, 0, kMainVolumeSize);
  const image::FirmwareVolume fv = image::ParseVolume(main);
  ASSERT_EQ(fv.Files.size(), 1u);
  const FfsFile& outer = fv.Files[0];
  image::GuidDefinedSectionHeader section;
  std::memcpy(&section, main.data() + outer.DataOffset(), sizeof(section));
  // The section fills its file: its size field plus the file header gives the file's size. A stale
  // size in either one would show as a difference.
  EXPECT_EQ(image::FfsSize(section.Common.Size), outer.Size - image::kFfsFileHeaderSize);
  EXPECT_EQ(section.Definition, image::kLzmaSectionGuid);
  // The LZMA data starts at the section's own DataOffset and runs to the end of the section. It
  // includes the LZMA header, so newSize counts that header too.
  const std::vector<uint8_t> compressed =
      Bytes(main, outer.DataOffset() + section.DataOffset,
            image::FfsSize(section.Common.Size) - section.DataOffset);
  EXPECT_EQ(compressed.size(), r.recompressed[0].newSize);
  const image::LzmaAloneHeader header = image::ReadLzmaHeader(compressed);
  EXPECT_EQ(header.Properties, kLzmaProperties);
  EXPECT_EQ(header.DictionarySize, kLzmaDictionary);
  const std::vector<uint8_t> decoded = image::LzmaDecompress(compressed);
  // The header must carry the true decoded length. The decoder tested below refuses the all-ones
  // marker that stands for an unknown size.
  EXPECT_EQ(header.UncompressedSize, decoded.size());
  // Decoding must give the whole section stream around the changed volume, so the bytes in front
  // of the volume are checked along with the volume.
  EXPECT_EQ(decoded, SectionStream(r.volume.bytes));
  // The space the file no longer covers, if any, is erased: ParseVolume checks free space.
  EXPECT_EQ(fv.FreeOffset, (outer.Offset + outer.Size + 7) / 8 * 8);
}

// Checks the codec alone, first with good data and then with one kind of damage at a time, so that
// a failing insertion test can be told apart from a failing codec.
TEST(Lzma, RoundTripsAndNamesBrokenData) {
  std::vector<uint8_t> data(5000);
  // A repeatable pattern that is neither constant nor random. The shift applies to the square and
  // the cast keeps the low byte: i = 50 gives 2500 >> 3 = 312, stored as 56.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * i >> 3);
  const std::vector<uint8_t> good = Compress(data);
  EXPECT_EQ(image::LzmaDecompress(good), data);
  EXPECT_EQ(image::ReadLzmaHeader(good).UncompressedSize, data.size());
  // Empty input must survive the round trip too: a header with size 0 decodes to no bytes, not to
  // an error.
  EXPECT_EQ(image::LzmaDecompress(Compress({})), std::vector<uint8_t>{});

  // A part of the expected message and the edit that provokes it. The edits capture nothing, so
  // the lambdas convert to plain function pointers.
  struct Fault {
    const char* fault;
    void (*apply)(std::vector<uint8_t>&);
  };
  // The edits follow the LZMA alone header: properties in byte 0, dictionary size in bytes 1 to 4,
  // uncompressed size in bytes 5 to 12. Store32 at 5 changes only the low half of the size; the
  // high half is already 0 for 5000 bytes. (64 << 20) + 1 is 0x4000001, one byte over the 64 MiB
  // limit.
  const Fault faults[] = {
      {"shorter than its 13-byte header", [](std::vector<uint8_t>& b) { b.resize(12); }},
      {"gives no uncompressed size",
       [](std::vector<uint8_t>& b) { std::fill(b.begin() + 5, b.begin() + 13, 0xFF); }},
      {"uncompressed size 0x4000001 exceeds",
       [](std::vector<uint8_t>& b) { Store32(b, 5, (64 << 20) + 1); }},
      {"truncated data", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }},
      {"not LZMA alone data", [](std::vector<uint8_t>& b) { b[0] = 0xE1; }},   // bad properties
      {"corrupt data", [](std::vector<uint8_t>& b) { Store32(b, 5, 4000); }},  // less than there is
      {"4 bytes after the end of the stream",
       [](std::vector<uint8_t>& b) {
         // The stream is complete and its size is right, so the decoder could stop happily. The
         // surplus has to be noticed by comparing what was consumed with what was given.
         b.insert(b.end(), {0, 0, 0, 0});
       }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.fault);
    // Each edit works on a fresh copy of the good data, so the faults do not add up.
    std::vector<uint8_t> bytes = good;
    f.apply(bytes);
    ExpectFormatError([&] { image::LzmaDecompress(bytes); }, f.fault);
  }
  // The properties byte is (pb * 5 + lp) * 9 + lc with lc up to 8 and lp and pb up to 4, so 224 is
  // the largest valid value and 225 (0xE1) the first invalid one.
  ExpectFormatError([&] { image::LzmaCompress(data, 225, kLzmaDictionary); },
                    "properties byte 0xE1 is invalid");
  // 0x5D is 93 = 2 * 45 + 0 * 9 + 3, that is pb 2, lp 0, lc 3. Adding 2 * 9 gives 111 and raises
  // lp to 2. The byte is well formed, so the refusal comes from the encoder and not from the range
  // check above.
  ExpectFormatError([&] { image::LzmaCompress(data, 0x5D + 2 * 9, kLzmaDictionary); },
                    "cannot be encoded");  // lc 3 + lp 2
  // The properties are good here; the 2 KiB dictionary is what is refused.
  ExpectFormatError([&] { image::LzmaCompress(data, 0x5D, 0x800); }, "cannot be encoded");
}

// One refused insertion. The fault is a stretch of the expected message, in several cases taken
// from its middle, so it need not hold the whole path.
struct InsertFault {
  const char* label;
  std::vector<uint8_t> image;
  std::vector<image::PeimInput> peims;
  std::string fault;
};

// Compressed data of the PEI volume with a change made to it.
std::vector<uint8_t> CompressedPei(void (*change)(std::vector<uint8_t>&)) {
  // The change is made to the compressed bytes before the main volume is built around them. The
  // outer file's checksums therefore match the damaged data, and the LZMA reader is what finds the
  // fault.
  std::vector<uint8_t> compressed = Compress(SectionStream(PeiVolume()));
  change(compressed);
  return Concat(MainVolume(compressed), SecVolume());
}

// The PEI volume wrapped in volume-image sections of files of volumes, levels deep.
std::vector<uint8_t> Nested(int levels) {
  // Works from the inside out: each round wraps the current volume in a section, a file and a new
  // volume, so the PEI volume ends up innermost.
  std::vector<uint8_t> volume = PeiVolume();
  for (int i = 0; i < levels; ++i) {
    const std::vector<uint8_t> file = OneSectionFile(NamedGuid(i), 0x0B, 0x17, volume);
    // The extra 0x100 bytes hold the new headers: 0x48 for the volume, 0x18 for the file and 4 for
    // the section, 0x64 in all. Adding 0x100 also keeps each size a multiple of 0x100.
    volume = image::BuildVolume({{"level", file}},
                                {0, static_cast<uint32_t>(volume.size() + 0x100), 0x100});
  }
  return volume;
}

// Each case breaks one thing and expects a message naming the place and the cause. The paths in
// the texts are part of what is tested.
TEST(InsertPeims, NamesEachFaultAndWhereItLies) {
  std::vector<image::PeimInput> sameName = Peims();
  // Gives the second PEIM the module's default name, so the clash is between the two inputs and
  // not with a file already in the volume.
  sameName[1].file.fileName = image::kModuleFileGuid;
  std::vector<image::PeimInput> coreName = Peims();
  // Here the clash is with the PEI core, which the volume already holds.
  coreName[1].file.fileName = kCoreGuid;
  // The smallest multiple of 0x100 that holds the core file at its offset 0x68. A core file of
  // 0x1A0 bytes would end at 0x208 and give 0x300. What the rounding leaves over is too little for
  // the two PEIMs.
  const uint32_t justTheCore = static_cast<uint32_t>(
      (0x68 + TeFile(kCoreGuid, image::kFfsTypePeiCore).size() + 0xFF) / 0x100 * 0x100);
  const std::string lzma =
      "volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > LZMA section at "
      "data offset 0x0: ";
  // Drops the closing colon and space of the prefix above so that the path can go on one container
  // deeper.
  const std::string pei =
      lzma.substr(0, lzma.size() - 2) + " > volume-image section at data offset 0xC";

  // In the volume cut short, SecVolume takes the first 0x1000 bytes and the cut at 0x1800 leaves
  // only 0x800 of the 0x4000-byte PEI volume. The two images placed for elsewhere carry valid
  // checksums, so only their image bases contradict the core's.
  const InsertFault faults[] = {
      {"no PEI core anywhere",
       Concat(image::BuildVolume({{"m", image::BuildPeimFile(FixtureTe(), {})}},
                                 {kMainVolumeBase, 0x2000, 0x1000}),
              SecVolume()),
       Peims(), "no PEI volume: no firmware volume in the image"},
      {"not a firmware image", std::vector<uint8_t>(0x1000, 0), Peims(), "no PEI volume"},
      {"a volume cut short", Bytes(Concat(SecVolume(), PeiVolume()), 0, 0x1800), Peims(),
       "volume at image offset 0x1000: length 0x4000 runs past the end of the 0x1800-byte image"},
      {"LZMA data cut short",
       CompressedPei([](std::vector<uint8_t>& b) { b.resize(b.size() - 40); }), Peims(),
       lzma + "LZMA data: truncated data"},
      {"LZMA data without its size", CompressedPei([](std::vector<uint8_t>& b) {
         std::fill(b.begin() + 5, b.begin() + 13, 0xFF);
       }),
       Peims(), lzma + "LZMA header gives no uncompressed size"},
      {"LZMA data with bytes after it",
       CompressedPei([](std::vector<uint8_t>& b) { b.insert(b.end(), 8, 0); }), Peims(),
       "8 bytes after the end of the stream"},
      {"LZMA section's data offset outside it",
       [] {
         std::vector<uint8_t> image = CompressedImage();
         // The main volume starts the image, its first file lies at 0x48 and that file's header
         // takes 0x18 bytes, so this is the data offset field of the LZMA section.
         Store16(image, 0x48 + 0x18 + offsetof(image::GuidDefinedSectionHeader, DataOffset),
                 0x7FFF);
         // Renews the file's checksums so that the section's data offset is the first thing found
         // wrong.
         image::SealFfsFile(image, 0x48);
         return image;
       }(),
       Peims(), "data offset 0x7FFF lies outside the section's"},
      {"a broken file inside the compressed volume", CompressedImage([] {
         std::vector<uint8_t> volume = PeiVolume();
         // Offset 0x100 lies in the data of the core file, which starts at 0x80. The file is not
         // sealed again, and the flip is made before compression, so the LZMA data itself decodes
         // without fault.
         volume[0x100] ^= 0x01;
         return volume;
       }()),
       Peims(),
       pei + ": file C0C0C0C0-1111-2222-3344-5566778899AA at offset 0x68: bad data checksum"},
      {"a TE image placed for elsewhere",
       CompressedImage(ClaimRunAddress(PeiVolume({TeFile(NamedGuid(1), image::kFfsTypePeim)}),
                                       NamedGuid(1), image::kSectionTe, 0x1000)),
       Peims(),
       pei + ": its images disagree on the address it runs at: file "
             "C0C0C0C0-1111-2222-3344-5566778899AA at offset 0x68 (TE image) is placed for "
             "0x820000, file 00000001-1111-2222-3344-5566778899AA at offset 0x"},
      {"a PE32 image placed for elsewhere",
       Concat(ClaimRunAddress(PeiVolume({Pe32File(NamedGuid(2))}), NamedGuid(2),
                              image::kSectionPe32, 0x20),
              SecVolume()),
       Peims(), "(PE32 image) for 0x820020"},
      {"a PE32 image without its DOS header",
       Concat(PeiVolume({OneSectionFile(NamedGuid(3), image::kFfsTypePeim, image::kSectionPe32,
                                        std::vector<uint8_t>(200, 0))}),
              SecVolume()),
       Peims(), "(PE32 image): PE32 image: bad DOS magic 0x0"},
      {"no image to derive the run address from",
       Concat(image::BuildVolume({{"core", OneSectionFile(kCoreGuid, image::kFfsTypePeiCore,
                                                          image::kSectionRaw, {1, 2, 3})}},
                                 {kPeiRunAddress, kPeiVolumeSize, 0x100}),
              SecVolume()),
       Peims(), "volume at image offset 0x0 holds no PE32 or TE image to derive the address"},
      {"a file name the volume already holds", CompressedImage(), coreName,
       "dump.te: " + pei + " already holds a file named C0C0C0C0-1111-2222-3344-5566778899AA"},
      {"two PEIMs of one name", CompressedImage(), sameName,
       "dump.te: a second file named AC0F2E15-0D7E-4054-AF60-06B574AA1245"},
      {"PEIMs larger than the free space", CompressedImage(PeiVolume({}, justTheCore)), Peims(),
       "do not fit the " + image::Hex(justTheCore) + "-byte volume"},
      {"the compressed file followed by another",
       Concat(MainVolume(Compress(SectionStream(PeiVolume())),
                         {image::BuildFfsFile(NamedGuid(4), image::kFfsTypeRaw, 8, {9, 9, 9})}),
              SecVolume()),
       Peims(), "and moving the files after it is not supported"},
      {"containers nested too deep", Nested(9), Peims(), "containers nested more than 16 deep"},
  };
  for (const InsertFault& f : faults) {
    SCOPED_TRACE(f.label);
    ExpectFormatError([&] { image::InsertPeims(f.image, f.peims); }, f.fault);
  }
}

// The PEI volume with its core's TE image set to machine (after the volume rebased it).
std::vector<uint8_t> TeCoreFor(uint16_t machine) {
  // Changes the machine in the finished volume, so the image base and the placement stay those of
  // a normal PEI volume.
  std::vector<uint8_t> volume = PeiVolume();
  const auto [te, section] = FindSection(volume, kCoreGuid, image::kSectionTe);
  Store16(volume, te + offsetof(image::TeHeader, Machine), machine);
  // FindSection returned file offset plus DataOffset(), so subtracting the latter gives the start
  // of the file to seal.
  image::SealFfsFile(volume, te - section.DataOffset());
  return volume;
}

// A PEI core file holding the headers of a PE32+ image for x64 (machine 0x8664, magic 0x20B).
std::vector<uint8_t> X64PeCore() {
  // Starts from a PEIM for IA32 and turns it into a core for x64 by changing three fields: the
  // file type, the machine and the optional header's magic.
  std::vector<uint8_t> file = Pe32File(kCoreGuid);
  file[offsetof(image::FfsFileHeader, Type)] = image::kFfsTypePeiCore;
  // Seals the file after the type change, before it is parsed to find the section.
  image::SealFfsFile(file, 0);
  const FfsFile parsed = image::ParseWholeFfsFile(file);
  // The file stands alone here, so the section's offset within the file is also its offset in the
  // vector. Skipping the DOS header lands on the PE header.
  const uint64_t pe = image::FindFfsSection(file, parsed, image::kSectionPe32)->DataOffset() +
                      sizeof(image::DosHeader);
  Store16(file, pe + offsetof(image::PeFileHeader, Machine), 0x8664);
  Store16(file, pe + sizeof(image::PeFileHeader) + offsetof(image::PeOptionalHeader32, Magic),
          0x20B);
  // The machine and the magic lie in the file's data, so the checksums must be renewed once more.
  image::SealFfsFile(file, 0);
  return file;
}

TEST(InsertPeims, RefusesAPeiPhaseForAnotherMachineNamingIt) {
  // Stops after 0x because the offset depends on the case: the PE32+ core is built with 8-byte
  // alignment and lies at 0x48, right behind the volume header, while the TE core lies at 0x68 so
  // that its data starts at 0x80.
  const std::string core = "the PEI core, file C0C0C0C0-1111-2222-3344-5566778899AA at offset 0x";
  const struct {
    const char* label;
    std::vector<uint8_t> volume;
    std::string fault;
  } cases[] = {
      {"x64, a PE32+ image",
       image::BuildVolume({{"core", X64PeCore()}}, {kPeiRunAddress, kPeiVolumeSize, 0x100}),
       core + "48, is built for x64 (machine 0x8664): this firmware's PEI phase runs in 64-bit "
              "mode"},
      {"AArch64", TeCoreFor(0xAA64), core + "68, is built for AArch64 (machine 0xAA64)"},
      {"32-bit ARM (Thumb)", TeCoreFor(0x01C2),
       "is built for ARM (machine 0x1C2): this "
       "firmware's PEI phase runs on ARM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> firmware = CompressedImage(c.volume);
    ExpectFormatError([&] { image::InsertPeims(firmware, Peims()); }, c.fault);
    // Finding the volume has to refuse just as inserting does, so a caller that only looks gets
    // the same explanation.
    ExpectFormatError([&] { image::FindPeiVolume(firmware); }, c.fault);
  }
  // The counterpart: the same edit and seal with the IA32 machine is accepted, so the refusals
  // above come from the machine value and not from the way the volume was changed.
  EXPECT_EQ(image::FindPeiVolume(CompressedImage(TeCoreFor(image::kMachineIa32))).runAddress,
            kPeiRunAddress);
}

// Appends an LZMA section around compressed to stream, on the next 4-byte boundary.
void AppendLzmaSection(std::vector<uint8_t>& stream, const std::vector<uint8_t>& compressed) {
  // Sections start on 4-byte boundaries, so a stream of 5 bytes is first filled up to 8. An
  // aligned or empty stream gains nothing.
  stream.resize((stream.size() + 3) / 4 * 4, 0);
  const std::vector<uint8_t> section = LzmaSection(compressed);
  stream.insert(stream.end(), section.begin(), section.end());
}

// An image whose main volume holds LZMA sections nested levels deep, perLevel side by side in
// each, around a stream of leafMiB MiB of zeros (raw sections of 8 MiB) and no PEI volume:
// small on disk, large decoded.
std::vector<uint8_t> NestedLzma(int levels, int perLevel, size_t leafMiB) {
  std::vector<uint8_t> stream;
  // leafMiB should be a multiple of 8, since the division drops a remainder. 48 gives six
  // sections.
  for (size_t i = 0; i < leafMiB / 8; ++i) {
    // Four bytes are left for the section header, so each section is exactly 8 MiB and the leaf
    // exactly leafMiB MiB, for example 0x3000000 bytes for 48.
    image::AppendSection(stream, image::kSectionRaw, std::vector<uint8_t>((8 << 20) - 4, 0));
  }
  // Starts at 1 because the Compress in the return statement adds the last level. With levels 3
  // and perLevel 3, two rounds give 3 * 3 = 9 leaves inside one outermost section.
  for (int level = 1; level < levels; ++level) {
    // The inner stream is compressed once and its copies are laid side by side. This keeps the
    // test quick and the image small, while a reader would have to decode each copy.
    const std::vector<uint8_t> inner = Compress(stream);
    stream.clear();
    for (int i = 0; i < perLevel; ++i) AppendLzmaSection(stream, inner);
  }
  return Concat(MainVolume(Compress(stream)), SecVolume());
}

// Every fault of the tree's parts, one line each.
std::string TreeFaults(const std::vector<image::TreeVolume>& volumes);
std::string TreeFaults(const std::vector<image::TreeSection>& sections) {
  std::string faults;
  for (const image::TreeSection& s : sections) {
    faults += s.fault + "\n" + TreeFaults(s.sections) + TreeFaults(s.volumes);
  }
  return faults;
}
std::string TreeFaults(const std::vector<image::TreeVolume>& volumes) {
  std::string faults;
  for (const image::TreeVolume& v : volumes) {
    faults += v.fault + "\n";
    for (const image::TreeFile& f : v.files) faults += f.fault + "\n" + TreeFaults(f.sections);
  }
  return faults;
}

// The bounds hold for every reader: the insertion's, and the list's, which shows the fault.
TEST(InsertPeims, BoundsTheNestingAndTheBytesDecoded) {
  const struct {
    const char* label;
    std::vector<uint8_t> image;
    std::string fault;
  } cases[] = {
      {"3 per level, 6 levels", NestedLzma(6, 3, 8), "LZMA sections nested more than 4 deep"},
      {"1 per level, 16 levels", NestedLzma(16, 1, 8), "LZMA sections nested more than 4 deep"},
      // 48 MiB leaves, three in each of three: the sixth leaf passes 256 MiB.
      {"48 MiB leaves, 3 per level, 3 levels", NestedLzma(3, 3, 48),
       "its 0x3000000 decoded bytes would bring what this image decodes to 0x120"},
      {"volumes in volumes, 9 deep", Nested(9), "containers nested more than 16 deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_LT(c.image.size(), 64u * 1024);
    ExpectFormatError([&] { image::InsertPeims(c.image, Peims()); }, c.fault);
    ExpectFormatError([&] { image::FindPeiVolume(c.image); }, c.fault);
    EXPECT_NE(TreeFaults(image::ReadImageTree(c.image).volumes).find(c.fault), std::string::npos);
  }
}

// Damage in a part that the insertion does not rewrite is refused by default. With damage
// accepted, the same text comes back as a warning and the insertion goes ahead.
TEST(InsertPeims, RefusesDamageOffItsWayUnlessAccepted) {
  const std::string pei =
      "volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA "
      "> LZMA section at data offset 0x0";
  // A second volume to lie beside the good one. The extra PEIM makes it differ from the real PEI
  // volume.
  std::vector<uint8_t> brokenDxe = PeiVolume({TeFile(NamedGuid(5), image::kFfsTypePeim)});
  brokenDxe[0x68 + 0x40] ^= 0x01;  // inside the core file's data
  std::vector<uint8_t> stream = SectionStream(PeiVolume());
  image::AppendSection(stream, image::kSectionVolumeImage, brokenDxe);
  // The length of the undamaged stream is the offset at which the appended section begins, which
  // is how the message names it.
  const uint64_t dxeAt = SectionStream(PeiVolume()).size();
  std::vector<uint8_t> crcStream = SectionStream(PeiVolume());
  crcStream.resize(dxeAt);
  // Data offset 28 is the 24-byte section header plus the 4-byte CRC. The stored CRC is 0, which
  // does not match the four data bytes.
  const std::vector<uint8_t> crcSection =
      GuidedSection(image::kCrc32SectionGuid, {1, 2, 3, 4}, 28, 0);
  crcStream.insert(crcStream.end(), crcSection.begin(), crcSection.end());
  const std::vector<uint8_t> crcBeside = Concat(MainVolume(Compress(crcStream)), SecVolume());
  const struct {
    const char* label;
    std::vector<uint8_t> image;
    std::string damage;
  } cases[] = {
      {"the last volume's header checksum",
       [] {
         std::vector<uint8_t> image = CompressedImage();
         // The last volume starts at kMainVolumeSize, 0x8000. The flipped attribute bit is covered
         // by the header checksum, which is left as it was.
         image[kMainVolumeSize + offsetof(image::FvHeader, Attributes)] ^= 0x01;
         return image;
       }(),
       "volume at image offset 0x8000: bad volume header checksum"},
      {"one byte cut off the end", Bytes(CompressedImage(), 0, kMainVolumeSize + 0x1000 - 1),
       "volume at image offset 0x8000: length 0x1000 runs past the end of the 0x8FFF-byte image"},
      {"a file of the last volume",
       [] {
         std::vector<uint8_t> image = CompressedImage();
         // 0x48 is the first file and its header ends at 0x60, so 0x78 lies in the file's data and
         // only the data checksum fails.
         image[kMainVolumeSize + 0x48 + 0x30] ^= 0x01;  // the raw file's data
         return image;
       }(),
       "volume at image offset 0x8000: file 5EC5EC00-1111-2222-3344-5566778899AA at offset 0x48: "
       "bad data checksum"},
      {"a volume beside the PEI volume in the compressed data",
       Concat(MainVolume(Compress(stream)), SecVolume()),
       pei + " > volume-image section at data offset " + image::Hex(dxeAt) +
           ": file C0C0C0C0-1111-2222-3344-5566778899AA at offset 0x68: bad data checksum"},
      {"the last volume's signature",
       [] {
         std::vector<uint8_t> image = CompressedImage();
         image[kMainVolumeSize + offsetof(image::FvHeader, Signature)] = 'X';
         return image;
       }(),
       "volume at image offset 0x8000: bad volume signature 0x48564658"},
      {"a CRC32 section of a wrong CRC beside the PEI volume", crcBeside,
       pei + " > CRC32 section at data offset " + image::Hex(dxeAt) + ": CRC-32 0x00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The type of the exception is part of the test. Only DamageError is caught, so a different
    // one leaves the test body and fails it.
    try {
      image::InsertPeims(c.image, Peims());
      ADD_FAILURE() << "accepted";
    } catch (const image::DamageError& e) {
      // rfind with position 0 can match only at the very start, so this asks whether the message
      // begins with the expected text.
      EXPECT_EQ(std::string(e.what()).rfind(c.damage, 0), 0u) << e.what();
    }
    // The option accepts damage. Nothing else changes between the two calls.
    const image::InsertResult r = image::InsertPeims(c.image, Peims(), {true});
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].rfind(c.damage, 0), 0u) << r.warnings[0];
    EXPECT_EQ(r.fileOffsets.size(), 2u);
    // The damage stays as it was: the last volume is not rewritten.
    EXPECT_EQ(Bytes(r.image, kMainVolumeSize, c.image.size() - kMainVolumeSize),
              Bytes(c.image, kMainVolumeSize, c.image.size() - kMainVolumeSize));
  }
}

}  // namespace

namespace {

const std::string kOuterFile =
    "volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA";
// Built from kOuterFile, which must be defined first: strings at namespace scope are initialised
// in the order in which they appear in the file.
const std::string kPeiWhere =
    kOuterFile + " > LZMA section at data offset 0x0 > volume-image section at data offset 0xC";

// Checks an insertion's output as its users read it: no damage, the module found where it was
// placed to run unrelocated (as peirun boots it), the image's flash address base when the PEI
// volume lies in it as it is.
void ExpectReadsBack(const image::InsertResult& r, std::optional<uint32_t> base = std::nullopt) {
  // Compared with an empty list rather than tested with empty(), so a failure prints the damage
  // found.
  EXPECT_EQ(image::CheckImage(r.image).damage, std::vector<std::string>{});
  const image::LocatedModule module = image::LocateModule(r.image, base);
  // 0x38 is the 24-byte file header plus the 32 bytes of sections in front of the TE image. As the
  // file's data is aligned to 128, the TE lands on a multiple of 32.
  EXPECT_EQ(module.teAddress, r.volume.runAddress + r.fileOffsets[0] + 0x38);
  EXPECT_EQ(module.te.RelocationDelta(module.teAddress), 0u);
}

// The outer file's data ends with the LZMA section and padding zero bytes: the 0-3 that bring
// it to a 4-byte boundary, or 4 more, which read as a section header of size 0. The encoded
// PEI volume grows with the noise file in it; the sweep gives each padding new section sizes
// of every value modulo 4.
TEST(InsertPeims, ReadsBackWhateverPaddingFollowsTheRecompressedSection) {
  // Records which paddings the sweep really met. The compressed sizes depend on the encoder, so
  // coverage is measured at the end instead of assumed.
  std::set<size_t> paddings;
  std::set<std::pair<size_t, uint64_t>> sizes;  // padding, new section size modulo 4
  for (size_t noise = 0; noise < 64; ++noise) {
    const std::vector<uint8_t> compressed =
        Compress(SectionStream(PeiVolume({NoiseFile(64 + noise)})));
    // 24 is the header of the LZMA section. With 1001 compressed bytes the section has 1025, one
    // past a boundary, and needs 3. The outer remainder turns 4 into 0 when the section already
    // ends on a boundary.
    const size_t aligning = (4 - (24 + compressed.size()) % 4) % 4;
    for (size_t padding : {aligning, aligning + 4}) {
      SCOPED_TRACE("noise " + std::to_string(noise) + ", padding " + std::to_string(padding));
      paddings.insert(padding);
      const std::vector<uint8_t> firmware =
          Concat(PaddedMainVolume(compressed, padding), SecVolume());
      // Four or more zero bytes leave room for a whole section header, which reads as type 0 and
      // is refused. Fewer than four cannot hold a header and are taken as plain padding.
      if (padding >= 4) {
        ExpectFormatError([&] { image::InsertPeims(firmware, Peims()); },
                          "volume at image offset 0x0: file 0BEEF000-1111-2222-3344-5566778899AA "
                          "at offset 0x48: section of type 0x0 at file offset 0x");
        continue;
      }
      const image::InsertResult r = image::InsertPeims(firmware, Peims());
      ASSERT_EQ(r.recompressed.size(), 1u);
      // 24 + newSize is the size of the rewritten section. Its remainder decides how much padding
      // the new section needs, whatever the old one had.
      sizes.insert({padding, (24 + r.recompressed[0].newSize) % 4});
      ExpectReadsBack(r);
    }
  }
  // Both sets of four together: 0 to 3 from aligning and 4 to 7 from aligning + 4.
  EXPECT_EQ(paddings.size(), 8u) << "the sweep misses a padding";
  // Padding kept after a section of another size is what failed to read back.
  for (size_t padding = 1; padding < 4; ++padding) {
    for (uint64_t modulo = 0; modulo < 4; ++modulo) {
      EXPECT_TRUE(sizes.count({padding, modulo}))
          << "the sweep misses padding " << padding << " with a new size of " << modulo
          << " modulo 4";
    }
  }
}

// These containers hold the PEI volume as it is, so it can be found in the image without decoding.
// The insertion has to update their headers on the way out and must report no recompression.
TEST(InsertPeims, RewritesThroughCrc32AndUncompressedSections) {
  const std::vector<uint8_t> stream = SectionStream(PeiVolume());
  const struct {
    const char* label;
    std::vector<uint8_t> image;
    std::string where;
    // Traced for the compression section: the outer file at 0x48, its header 24, the compression
    // header 9, the volume-image section 12 further on and its header 4 make 0x79. For the CRC32
    // section, 0x48 + 24 + 28 + 0x80 + 4 makes 0x100.
    uint32_t volumeAt;  // in the image, where it lies as it is
  } cases[] = {
      {"a CRC32 section", Crc32Image(),
       kOuterFile + " > CRC32 section at data offset 0x0 > volume-image section at data offset "
                    "0x80",
       0x100},
      {"a compression section of type 0",
       Concat(MainVolumeOf(CompressionSection(0, static_cast<uint32_t>(stream.size()), stream)),
              SecVolume()),
       kOuterFile + " > compression section at data offset 0x0 > volume-image section at data "
                    "offset 0xC",
       0x48 + 24 + 9 + 12 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const image::InsertResult r = image::InsertPeims(c.image, Peims());
    EXPECT_EQ(r.volume.where, c.where);
    EXPECT_TRUE(r.recompressed.empty());
    // The flash address of the image's first byte that puts the volume at its run address: with
    // the volume at 0x100 and a run address of 0x820000, the image starts at 0x81FF00.
    ExpectReadsBack(r, kPeiRunAddress - c.volumeAt);
  }
}

TEST(Crc32, IsTheReflectedCrcOfZlib) {
  const std::string check = "123456789";
  // 0xCBF43926 is the usual check value of CRC-32 for the nine digits. It pins down the
  // polynomial, the bit order, the start value and the final inversion together.
  EXPECT_EQ(image::Crc32(std::vector<uint8_t>(check.begin(), check.end())), 0xCBF43926u);
}

// The counterpart to the test above on damage off the path: what the insertion has to read through
// or write again must be sound, so the option to accept damage may not help here.
TEST(InsertPeims, RefusesDamageOnTheRewrittenPathEvenWhenDamageIsAccepted) {
  const std::vector<uint8_t> crcImage = Crc32Image();
  // The CRC stored in the intact image, right behind the 24-byte section header at 0x60. The
  // damaged image differs from it in the lowest bit, so the message must show crc ^ 1 as stored
  // and crc as computed.
  const uint32_t crc = Load32(crcImage, 0x48 + 24 + 0x18);
  // Eight bytes behind a 24-byte header make a section of 0x20 bytes, the size that the
  // out-of-range message quotes. They are also what the compression section claiming 9 bytes
  // really holds.
  const std::vector<uint8_t> body = {1, 2, 3, 4, 5, 6, 7, 8};
  const image::Guid other = NamedGuid(0x6E6E6E6E);
  const std::string file = kPeiWhere + " > file 5EC70000-1111-2222-3344-5566778899AA";
  const std::string guided = file +
                             " > GUID-defined section 6E6E6E6E-1111-2222-3344-5566778899AA"
                             " at data offset 0x0: data offset ";
  const std::string compression = file + " > compression section at data offset 0x0: ";
  const struct {
    const char* label;
    std::vector<uint8_t> image;
    std::string fault;
  } cases[] = {
      {"the PEI volume in a CRC32 section of a wrong CRC", Crc32Image(1),
       kOuterFile + " > CRC32 section at data offset 0x0: CRC-32 " + image::Hex(crc ^ 1, 8) +
           " does not match its data's " + image::Hex(crc, 8)},
      {"the PEI volume in an LZMA section whose data offset lies in its header",
       [] {
         std::vector<uint8_t> image = CompressedImage();
         // 0x10 lies inside the 0x18-byte header. An upper bound on the data offset alone would
         // let it through and read header bytes as LZMA data.
         Store16(image, 0x48 + 0x18 + offsetof(image::GuidDefinedSectionHeader, DataOffset), 0x10);
         image::SealFfsFile(image, 0x48);
         return image;
       }(),
       kOuterFile + " > LZMA section at data offset 0x0: data offset 0x10 lies inside its "
                    "0x18-byte header"},
      {"a CRC32 section of a wrong CRC in the PEI volume",
       CompressedImage(PeiVolumeWithSection(GuidedSection(image::kCrc32SectionGuid, body, 28, 0))),
       file + " > CRC32 section at data offset 0x0: CRC-32 0x00000000 does not match its data's " +
           image::Hex(image::Crc32(body), 8)},
      {"a GUID-defined section whose data offset lies past its end",
       CompressedImage(PeiVolumeWithSection(GuidedSection(other, body, 0x7FFF))),
       guided + "0x7FFF lies outside the section's 0x20 bytes"},
      {"a GUID-defined section whose data offset lies in its header",
       CompressedImage(PeiVolumeWithSection(GuidedSection(other, body, 0x10))),
       guided + "0x10 lies inside its 0x18-byte header"},
      {"a compression section of an unknown type",
       CompressedImage(PeiVolumeWithSection(CompressionSection(2, 8, body))),
       compression + "unknown compression type 0x2"},
      {"a compression section of type 0 claiming more than it holds",
       CompressedImage(PeiVolumeWithSection(CompressionSection(0, 9, body))),
       compression + "not compressed, it claims 0x9 bytes and holds 0x8"},
      {"the PEI volume's extended header in erased space",
       CompressedImage(WithHeaderField(PeiVolume(), offsetof(image::FvHeader, ExtHeaderOffset),
                                       uint16_t{0x3000})),
       kPeiWhere + ": volume extended header at 0x3000 points into erased space"},
      {"the PEI volume's extended header of an absurd size",
       CompressedImage(PeiVolumeWithExtHeader(0xFFFFFF00)),
       kPeiWhere + ": volume extended header at 0x60: size 0xFFFFFF00 is not between its own 20 "
                   "bytes and the 0x3FA0 left in the volume"},
  };
  // An extended header of exactly its own 20 bytes is accepted, so the absurd size in the last
  // case is what gets refused and not the presence of the header. The 0x3FA0 bytes quoted there
  // are the 0x4000 of the volume less the offset 0x60.
  EXPECT_EQ(
      image::InsertPeims(CompressedImage(PeiVolumeWithExtHeader(20)), Peims()).fileOffsets.size(),
      2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both settings must give the same refusal.
    for (bool acceptDamage : {false, true}) {
      // Handlers are tried in order, so DamageError is listed ahead of FormatError to be told
      // apart from it even if it is a kind of FormatError.
      try {
        image::InsertPeims(c.image, Peims(), {acceptDamage});
        ADD_FAILURE() << "accepted";
      } catch (const image::DamageError& e) {
        ADD_FAILURE() << "refused as damage off the path: " << e.what();
      } catch (const image::FormatError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.fault, 0), 0u) << e.what();
      }
    }
  }
}

// A section that cannot be decoded is no fault as long as the PEI volume is found elsewhere; it is
// only listed as unchecked. When no PEI volume is found, the same note becomes part of the error.
TEST(InsertPeims, SaysWhatItCouldNotLookIntoAndFindsNoPeiVolumeThere) {
  const std::vector<uint8_t> body = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string note =
      ": EFI-standard compression (type 1) is not decoded here, so what it holds could not be "
      "checked";
  const image::InsertResult r = image::InsertPeims(
      CompressedImage(PeiVolumeWithSection(CompressionSection(1, 0x100, body))), Peims());
  EXPECT_EQ(r.unchecked,
            std::vector<std::string>{kPeiWhere +
                                     " > file 5EC70000-1111-2222-3344-5566778899AA > compression "
                                     "section at data offset 0x0" +
                                     note});
  ExpectReadsBack(r);

  // Now the undecoded section is all that the outer file holds, so a PEI volume in it could not be
  // seen. The body is not valid compressed data, which does not matter because nothing decodes it.
  const std::vector<uint8_t> hidden =
      Concat(MainVolumeOf(CompressionSection(1, 0x4100, body)), SecVolume());
  const std::string fault = "it may lie in what could not be looked into: " + kOuterFile +
                            " > compression section at data offset 0x0" + note;
  ExpectFormatError([&] { image::InsertPeims(hidden, Peims()); }, fault);
  ExpectFormatError([&] { image::FindPeiVolume(hidden); }, fault);
  // Locating a module has to give the same explanation as inserting one or finding the volume.
  ExpectFormatError([&] { image::LocateModule(hidden); }, fault);
}

// The volume's attributes carry its alignment as a power of two from bit 16 up: 4 means 16 bytes,
// 6 means 64 and 7 means 128. The PEIM's data needs 128, so 7 is accepted and the smaller values
// are refused unless the weak alignment bit is set.
TEST(InsertPeims, PutsAFileOnlyInAVolumeThatDeclaresItsAlignment) {
  const uint32_t attributes = image::kFvWrittenAttributes;
  const struct {
    const char* label;
    uint32_t attributes;
    const char* fault;  // nullptr: inserted
  } cases[] = {
      {"128 bytes declared", attributes | 7 << 16, nullptr},
      {"16 bytes declared", attributes | 4 << 16,
       "declares a 16-byte alignment (attributes 0x0004FEFF), less than the 128-byte data "
       "alignment of the PEIM file"},
      {"64 bytes declared", attributes | 6 << 16, "declares a 64-byte alignment"},
      {"16 bytes declared, weakly", attributes | 4 << 16 | image::kFvWeakAlignment, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> firmware = CompressedImage(
        WithHeaderField(PeiVolume(), offsetof(image::FvHeader, Attributes), c.attributes));
    if (c.fault) {
      // The message starts with module.te, the first input in the list, so the refusal comes
      // before the second PEIM is named.
      ExpectFormatError([&] { image::InsertPeims(firmware, Peims()); },
                        std::string("module.te: ") + kPeiWhere + " " + c.fault);
    } else {
      ExpectReadsBack(image::InsertPeims(firmware, Peims()));
    }
  }
}

TEST(InsertPeims, NamesABrokenVolumeSignatureAtTheVolume) {
  // Inside the main volume, a file holding what reads as a volume header at an 8-byte boundary,
  // as a PEI core's code may: a reader scanning past the broken volume would find it.
  std::vector<uint8_t> phantom(0x100, 0);
  // Lays out the fields a scanner would look for, as a volume header has them: the file system
  // GUID at 0x10, the length at 0x20 and the signature at 0x28. The upper half of the 64-bit
  // length stays 0, giving 0x100, the size of the whole block.
  std::memcpy(phantom.data() + 0x10, &image::kFfs2FileSystemGuid, 16);
  Store32(phantom, 0x20, 0x100);
  Store32(phantom, 0x28, image::kFvSignature);
  const std::vector<uint8_t> firmware = Concat(
      MainVolume(Compress(SectionStream(PeiVolume())),
                 {image::BuildFfsFile(NamedGuid(0xFA4E0000), image::kFfsTypeRaw, 8, phantom)}),
      SecVolume());
  // With the real volume intact, the imitation header must not distract the search. Without this
  // check the faults below could have another cause.
  ASSERT_EQ(image::FindPeiVolume(firmware).where, kPeiWhere);
  std::vector<uint8_t> broken = firmware;
  // Replaces the first character of _FVH. Read as a little-endian number, the bytes X, F, V, H
  // give 0x48564658, the value in the message.
  broken[offsetof(image::FvHeader, Signature)] = 'X';
  const std::string fault = "volume at image offset 0x0: bad volume signature 0x48564658";
  ExpectFormatError([&] { image::InsertPeims(broken, Peims()); }, fault);
  ExpectFormatError([&] { image::FindPeiVolume(broken); }, fault);
  // The list must hold this one entry and nothing about the imitation header, so the check also
  // stops at the broken volume instead of scanning on inside it.
  EXPECT_EQ(image::CheckImage(broken).damage,
            std::vector<std::string>{fault + " (expected \"_FVH\")"});
}

}  // namespace
