// An input's kind by its first records, and the refusal of an input of another kind than a
// step wants, with the step that makes one.
#include "Fixture.h"
#include "image/Ffs.h"
#include "image/FileKind.h"
#include "image/Pe.h"
#include "image/Volume.h"

namespace {

using namespace image_test;
using image::FileKind;

// Checks how raw bytes are sorted into ELF, TE, volume, FFS file or unknown, and how a reader that
// expects one of these kinds refuses another. The first test hands byte vectors straight to
// KindOf. The second stores its inputs through Write, which returns the path as a string, because
// ReadFileOfKind opens a file and puts its path in the message.
class FileKindTest : public TempDirTest {
 protected:
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    image::WriteFile((dir_ / name).string(), bytes);
    return (dir_ / name).string();
  }
};

TEST_F(FileKindTest, TellsEachKindByItsRecords) {
  const std::vector<uint8_t> ffs = image::BuildPeimFile(FixtureTe(), {});
  std::vector<uint8_t> badChecksum = ffs;
  badChecksum[offsetof(image::FfsFileHeader, HeaderChecksum)] ^= 1;
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    FileKind kind;
  } cases[] = {
      {"ELF", FixtureElf(), FileKind::kElf},
      {"TE", FixtureTe().Bytes(), FileKind::kTe},
      {"volume", image::BuildVolume({{"ffs", ffs}}, {0xFFFF0000, 0x10000}), FileKind::kVolume},
      {"FFS file", ffs, FileKind::kFfsFile},
      {"FFS file with a bad checksum", badChecksum, FileKind::kFfsFile},
      {"PE32", image::ElfToPe32(FixtureElf(), "Fixture.elf"), FileKind::kPe32},
      {"\"MZ\" without a PE header", {'M', 'Z', 0, 0}, FileKind::kUnknown},
      {"three bytes of \"\\x7FEL\"", {0x7F, 'E', 'L'}, FileKind::kUnknown},
      {"empty", {}, FileKind::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(image::KindOf(c.bytes), c.kind);
  }
}

TEST_F(FileKindTest, RefusesAnotherKindNamingTheStepThatMakesOne) {
  const std::string elf = Write("m.elf", FixtureElf()), te = Write("m.te", FixtureTe().Bytes()),
                    ffs = Write("m.ffs", image::BuildPeimFile(FixtureTe(), {})),
                    junk = Write("junk", {1, 2, 3}), empty = Write("empty", {}),
                    pe32 = Write("m.efi", image::ElfToPe32(FixtureElf(), "Fixture.elf"));
  const struct {
    std::string path;
    FileKind wanted;
    std::string fault;
  } cases[] = {
      {te, FileKind::kElf, te + ": a TE image, not an ELF file; give the linked module"},
      {junk, FileKind::kElf, junk + ": not an ELF file (no ELF magic); give the linked module"},
      {elf, FileKind::kTe,
       elf + ": an ELF file, not a TE image; convert it with `fwpack te` first"},
      {ffs, FileKind::kTe, ffs + ": an FFS file, not a TE image; give a TE image"},
      {pe32, FileKind::kTe,
       pe32 + ": a PE32 image, not a TE image; make the TE image from the linked module with "
              "`fwpack te`"},
      {te, FileKind::kFfsFile,
       te + ": a TE image, not an FFS file; wrap it with `fwpack ffs` first"},
      {empty, FileKind::kTe, empty + ": the file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ExpectFormatError([&] { image::ReadFileOfKind(c.path, c.wanted); }, c.fault);
  }
  // A file of no known kind is left to the step that parses it.
  EXPECT_EQ(image::ReadFileOfKind(junk, FileKind::kTe), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(image::ReadFileOfKind(ffs, FileKind::kFfsFile), image::BuildPeimFile(FixtureTe(), {}));
}

}  // namespace
