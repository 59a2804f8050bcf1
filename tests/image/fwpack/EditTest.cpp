// fwpack extract, remove and replace: each writes what the library builds, and every Debian
// firmware image installed comes out of each read cleanly by the library and by UEFIExtract;
// refused arguments exit 2 naming the fault and write nothing.
#include <filesystem>
#include <set>
#include <sstream>

#include "Fwpack.h"
#include "image/Edit.h"
#include "image/Tree.h"

namespace {

using namespace fwpack_test;

class FwpackEdit : public FwpackInsert {
 protected:
  // UEFIExtract's messages on a copy of bytes, one per line (empty when it has none).
  std::string UefiExtractMessages(const std::vector<uint8_t>& bytes) {
    const fs::path copy = dir_ / "read.fd";
    image::WriteFile(copy.string(), bytes);
    const testsupport::CommandResult r = testsupport::RunCommand(
        testsupport::ShellQuote(UEFIEXTRACT_PATH) + " " + Q(copy) + " report");
    fs::remove(dir_ / "read.fd.report.txt");
    return r.out + r.err;
  }
};

// The first PEIM file of the image's tree, depth first, and whether it lies in decoded data.
const image::TreeFile* FirstPeim(const std::vector<image::TreeVolume>& volumes);

const image::TreeFile* FirstPeimIn(const std::vector<image::TreeSection>& sections) {
  for (const image::TreeSection& s : sections) {
    if (const image::TreeFile* f = FirstPeimIn(s.sections)) return f;
    if (const image::TreeFile* f = FirstPeim(s.volumes)) return f;
  }
  return nullptr;
}

const image::TreeFile* FirstPeim(const std::vector<image::TreeVolume>& volumes) {
  for (const image::TreeVolume& v : volumes) {
    for (const image::TreeFile& f : v.files) {
      if (f.type == image::kFfsTypePeim && f.fault.empty()) return &f;
      if (const image::TreeFile* inner = FirstPeimIn(f.sections)) return inner;
    }
  }
  return nullptr;
}

TEST_F(FwpackEdit, WritesWhatTheLibraryBuilds) {
  const std::vector<uint8_t> input = image::ReadFile(image_.string());
  const fs::path out = dir_ / "out.bin";
  const std::string core = image::GuidText(kCoreGuid);
  const Result extract = Fwpack("extract " + Q(image_) + " " + core + " -o " + Q(out), dir_ / "e");
  EXPECT_EQ(extract.status, 0) << Text(dir_ / "e");
  EXPECT_EQ(image::ReadFile(out.string()), image::FindFile(input, kCoreGuid).Bytes());
  EXPECT_NE(extract.out.find("file " + core + " PEI core size 0x"), std::string::npos)
      << extract.out;

  const Result te =
      Fwpack("extract " + Q(image_) + " " + core + " --section te -o " + Q(out), dir_ / "e");
  EXPECT_EQ(te.status, 0) << Text(dir_ / "e");
  EXPECT_EQ(image::ReadFile(out.string()), image::ExtractSection(input, kCoreGuid, 0x12));
  EXPECT_NE(te.out.find("section TE (0x12): body of 0x"), std::string::npos) << te.out;

  // Insert the module, then replace it by a PEIM file of another dependency, then remove it.
  const fs::path inserted = dir_ / "inserted.fd", replaced = dir_ / "replaced.fd";
  ASSERT_EQ(
      Fwpack("insert " + Q(image_) + " -o " + Q(inserted) + " --peim " + Q(te_), dir_ / "e").status,
      0);
  const Result replace =
      Fwpack("replace " + Q(inserted) + " -o " + Q(replaced) + " --peim " + Q(ffs_) + ",depex=true",
             dir_ / "e");
  EXPECT_EQ(replace.status, 0) << Text(dir_ / "e");
  image::PeimFileOptions file;
  file.depex = image::Depex::kTrue;
  EXPECT_EQ(
      image::ReadFile(replaced.string()),
      image::ReplacePeim(image::ReadFile(inserted.string()), {ffs_.string(), FixtureTe(), file})
          .image);
  for (const char* line : {"replaced file AC0F2E15-0D7E-4054-AF60-06B574AA1245 size 0x",
                           ", in its place\n", "  te header 0x008", "recompressed ", "wrote "}) {
    EXPECT_NE(replace.out.find(line), std::string::npos) << line << "\n" << replace.out;
  }
  const std::string module = image::GuidText(image::kModuleFileGuid);
  const Result remove =
      Fwpack("remove " + Q(replaced) + " " + module + " -o " + Q(out), dir_ / "e");
  EXPECT_EQ(remove.status, 0) << Text(dir_ / "e");
  EXPECT_EQ(image::ReadFile(out.string()),
            image::RemoveFile(image::ReadFile(replaced.string()), image::kModuleFileGuid).image);
  EXPECT_NE(remove.out.find("removed file " + module + " PEI module size 0x"), std::string::npos)
      << remove.out;
  EXPECT_NE(remove.out.find(": now free space; 0x"), std::string::npos) << remove.out;
}

// Each Debian image: its first PEIM extracted whole and as its image, removed, and replaced by
// the fixture under its name where its PEI phase is IA-32; each output read without a fault by
// the library and without a message UEFIExtract does not print for the input already.
TEST_F(FwpackEdit, EditsEveryDebianImageCleanly) {
  std::set<fs::path> images;
  for (const char* dir :
       {"/usr/share/OVMF", "/usr/share/ovmf", "/usr/share/AAVMF", "/usr/share/qemu-efi-aarch64"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".fd") images.insert(fs::canonical(entry.path()));
    }
  }
  const bool uefiExtract = fs::exists(UEFIEXTRACT_PATH);
  size_t edited = 0;
  for (const fs::path& path : images) {
    SCOPED_TRACE(path.string());
    const std::vector<uint8_t> bytes = image::ReadFile(path.string());
    const image::ImageTree tree = image::ReadImageTree(bytes);
    const image::TreeFile* peim = FirstPeim(tree.volumes);
    if (!peim) continue;  // a variable store
    ++edited;
    const std::string guid = image::GuidText(peim->name);
    const fs::path ffs = dir_ / "peim.ffs", body = dir_ / "peim.image", out = dir_ / "out.fd";
    EXPECT_EQ(Fwpack("extract " + Q(path) + " " + guid + " -o " + Q(ffs), dir_ / "e").status, 0)
        << Text(dir_ / "e");
    EXPECT_EQ(image::ParseWholeFfsFile(image::ReadFile(ffs.string())).Header.Name, peim->name);
    const bool te = std::any_of(peim->sections.begin(), peim->sections.end(),
                                [](const image::TreeSection& s) { return s.type == 0x12; });
    EXPECT_EQ(Fwpack("extract " + Q(path) + " " + guid + " --section " + (te ? "TE" : "PE32") +
                         " -o " + Q(body),
                     dir_ / "e")
                  .status,
              0)
        << Text(dir_ / "e");

    const std::string before = uefiExtract ? UefiExtractMessages(bytes) : "";
    EXPECT_EQ(Fwpack("remove " + Q(path) + " " + guid + " -o " + Q(out), dir_ / "e").status, 0)
        << Text(dir_ / "e");
    const std::vector<uint8_t> removed = image::ReadFile(out.string());
    EXPECT_EQ(image::CheckImage(removed).damage, std::vector<std::string>{});
    ExpectFormatError([&] { image::FindFile(removed, peim->name); }, "no file named");
    if (uefiExtract) EXPECT_EQ(UefiExtractMessages(removed), before);
    fs::remove(out);

    const Result replace = Fwpack(
        "replace " + Q(path) + " -o " + Q(out) + " --peim " + Q(te_) + ",guid=" + guid, dir_ / "e");
    if (replace.status != 0) {
      // Only a PEI phase for another machine is refused, naming it.
      EXPECT_NE(Text(dir_ / "e").find(", where an IA-32 PEIM is never run"), std::string::npos)
          << Text(dir_ / "e");
      continue;
    }
    const std::vector<uint8_t> replaced = image::ReadFile(out.string());
    EXPECT_EQ(image::CheckImage(replaced).damage, std::vector<std::string>{});
    EXPECT_EQ(image::ParseWholeFfsFile(image::FindFile(replaced, peim->name).Bytes()).Header.Type,
              image::kFfsTypePeim);
    if (uefiExtract) EXPECT_EQ(UefiExtractMessages(replaced), before);
    fs::remove(out);
  }
  if (edited == 0) GTEST_SKIP() << "no Debian firmware image installed (ovmf, ovmf-ia32, ...)";
}

TEST_F(FwpackEdit, BadInputExitsTwoNamingTheFault) {
  const fs::path out = dir_ / "out.fd";
  const std::string core = image::GuidText(kCoreGuid);
  const std::string missing = "00000404-1111-2222-3344-5566778899AA";
  const CommandFault faults[] = {
      {"extract {image} nope -o {out}", "file GUID nope is not a registry GUID"},
      {"extract {image} " + missing + " -o {out}", "{image}: no file named " + missing},
      {"extract {image} " + core + " --section tee -o {out}",
       "section type tee is neither a number (0x12, 18) nor one of"},
      {"extract {image} " + core + " --section PE32 -o {out}",
       "holds no PE32 section (0x10); its sections: PEI dependency, raw, TE, user interface, "
       "version"},
      {"extract {image} " + core + " -o {image}", "is the input file"},
      {"remove {image} " + missing + " -o {out}", "{image}: no file named " + missing},
      {"remove {image} " + core + " -o {image}", "is the input file"},
      {"replace {image} -o {out}", "--peim is required"},
      {"replace {image} -o {out} --peim {te}",
       "{te}: no file named AC0F2E15-0D7E-4054-AF60-06B574AA1245"},
      {"replace {image} -o {out} --peim {te},guid=" + core,
       "type 0x4 is not that of a PEIM file (0x6), which --peim replaces"},
      {"replace {image} -o {te} --peim {te}", "is the input file"},
  };
  ExpectRefused(dir_, {std::begin(faults), std::end(faults)},
                {{"{te}", te_.string()}, {"{image}", image_.string()}, {"{out}", out.string()}},
                out);

  // insert of a name the volume holds points to replace.
  const fs::path inserted = dir_ / "inserted.fd";
  ASSERT_EQ(
      Fwpack("insert " + Q(image_) + " -o " + Q(inserted) + " --peim " + Q(te_), dir_ / "e").status,
      0);
  ExpectRefused(
      dir_,
      {{"insert {inserted} -o {out} --peim {te}",
        "already holds a file named AC0F2E15-0D7E-4054-AF60-06B574AA1245; `fwpack "
        "replace` puts a new build in its place"}},
      {{"{te}", te_.string()}, {"{inserted}", inserted.string()}, {"{out}", out.string()}}, out);
}

}  // namespace
