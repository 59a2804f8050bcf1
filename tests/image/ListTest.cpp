// fwpack list and the tree it prints: every Debian firmware image installed and the crafted
// images of the insertion tests agree with UEFIExtract's report (volumes, files and sections by
// GUID, type, size and offset); damaged and unknown parts are listed as such.
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "Command.h"
#include "UefiExtractReport.h"
#include "fwpack/Fwpack.h"
#include "image/Hex.h"
#include "image/Tree.h"
#include "image/Volume.h"

namespace {

using namespace fwpack_test;
using Row = testsupport::UefiExtractRow;

// The directories Debian's firmware packages install their images in.
constexpr const char* kFirmwareDirs[] = {"/usr/share/OVMF", "/usr/share/ovmf", "/usr/share/AAVMF",
                                         "/usr/share/qemu-efi-aarch64"};

struct TypeName {
  uint8_t type;
  const char* name;  // as UEFIExtract's report names it
};
// File and section types of the PI standard (volume 3) by UEFIExtract's names for them.
constexpr TypeName kFileTypes[] = {
    {0x01, "Raw"},        {0x02, "Freeform"},     {0x03, "SEC core"},   {0x04, "PEI core"},
    {0x05, "DXE core"},   {0x06, "PEI module"},   {0x07, "DXE driver"}, {0x09, "Application"},
    {0x0A, "SMM module"}, {0x0B, "Volume image"}, {0x0D, "SMM core"},   {0xF0, "Pad"},
};
constexpr TypeName kSectionTypes[] = {
    {0x02, "GUID defined"},  {0x10, "PE32 image"},
    {0x12, "TE image"},      {0x13, "DXE dependency"},
    {0x14, "Version"},       {0x15, "UI"},
    {0x17, "Volume image"},  {0x18, "Freeform subtype GUID"},
    {0x19, "Raw"},           {0x1B, "PEI dependency"},
    {0x1C, "MM dependency"},
};

template <size_t N>
std::string NameOf(const TypeName (&names)[N], uint8_t type) {
  for (const TypeName& n : names) {
    if (n.type == type) return n.name;
  }
  return "type " + image::Hex(type, 2);
}

std::string Base(const std::optional<uint64_t>& offset) {
  return offset ? image::Hex(*offset, 8) : "N/A";
}

// One line per volume, store, file and section, with its depth: what both readers report.
struct Lines {
  std::vector<std::string> lines;

  void Add(size_t depth, const std::string& text) {
    lines.push_back(std::string(depth, '-') + " " + text);
  }
  void Volume(const image::TreeVolume& v, size_t depth) {
    const image::Guid name = v.name.value_or(v.fileSystem);
    Add(depth,
        "Volume " + Base(v.imageOffset) + " " + image::Hex(v.size) + " " + image::GuidText(name));
    if (v.store) {
      Add(depth + 1,
          "Store " +
              Base(v.imageOffset ? std::optional<uint64_t>(*v.imageOffset + v.store->headerOffset)
                                 : std::nullopt) +
              " " + image::Hex(v.store->end - v.store->headerOffset));
    }
    for (size_t i = 0; i < v.files.size(); ++i) {
      // UEFIExtract counts a first pad file holding the extended header with the header.
      if (i == 0 && v.name && v.files[0].type == image::kFfsTypePad) continue;
      File(v.files[i], depth + 1);
    }
  }
  void File(const image::TreeFile& f, size_t depth) {
    const std::string name = f.type == image::kFfsTypePad ? "pad" : image::GuidText(f.name);
    Add(depth, "File " + Base(f.imageOffset) + " " + image::Hex(f.size) + " " +
                   NameOf(kFileTypes, f.type) + " " + name);
    for (const image::TreeSection& s : f.sections) Section(s, depth + 1);
  }
  void Section(const image::TreeSection& s, size_t depth) {
    Add(depth, "Section " + Base(s.imageOffset) + " " + image::Hex(s.size) + " " +
                   NameOf(kSectionTypes, s.type));
    for (const image::TreeSection& inner : s.sections) Section(inner, depth + 1);
    for (const image::TreeVolume& v : s.volumes) Volume(v, depth + 1);
  }
};

// The same lines from UEFIExtract's report: its volumes, stores, files and sections.
std::vector<std::string> ReportLines(const std::vector<Row>& rows) {
  Lines out;
  for (const Row& r : rows) {
    const std::string base = r.base == 0 && r.depth > 1 ? "N/A" : image::Hex(r.base, 8);
    if (r.type == "Volume") {
      out.Add(r.depth, "Volume " + base + " " + image::Hex(r.size) + " " + r.name.substr(0, 36));
    } else if (r.type == "VSS store" || r.type == "VSS2 store") {
      out.Add(r.depth, "Store " + base + " " + image::Hex(r.size));
    } else if (r.type == "File") {
      const std::string name = r.subtype == "Pad" ? "pad" : r.name.substr(0, 36);
      out.Add(r.depth, "File " + base + " " + image::Hex(r.size) + " " + r.subtype + " " + name);
    } else if (r.type == "Section") {
      out.Add(r.depth, "Section " + base + " " + image::Hex(r.size) + " " + r.subtype);
    }
  }
  return out.lines;
}

// Compares the lines, naming the first that differs with the lines before it.
void ExpectSameLines(const std::vector<std::string>& listed,
                     const std::vector<std::string>& reported) {
  const auto [l, r] = std::mismatch(listed.begin(), listed.end(), reported.begin(), reported.end());
  if (l == listed.end() && r == reported.end()) return;
  std::string context;
  for (auto at = l - std::min<ptrdiff_t>(l - listed.begin(), 3); at != l; ++at)
    context += *at + "\n";
  ADD_FAILURE() << "after\n"
                << context << "fwpack lists:      " << (l == listed.end() ? "(nothing)" : *l)
                << "\nUEFIExtract reports: " << (r == reported.end() ? "(nothing)" : *r);
}

class FwpackList : public FwpackPackaging {
 protected:
  // UEFIExtract's report on a copy of bytes, as lines; empty when UEFIExtract is missing.
  std::vector<std::string> Reported(const std::vector<uint8_t>& bytes) {
    const fs::path copy = dir_ / "image.fd";
    fs::remove(dir_ / "image.fd.report.txt");
    image::WriteFile(copy.string(), bytes);
    const testsupport::CommandResult run = testsupport::RunCommand(
        testsupport::ShellQuote(UEFIEXTRACT_PATH) + " " + Q(copy) + " report");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return ReportLines(testsupport::ReadUefiExtractReport(dir_ / "image.fd.report.txt"));
  }
  std::vector<std::string> Listed(const std::vector<uint8_t>& bytes) {
    Lines lines;
    for (const image::TreeVolume& v : image::ReadImageTree(bytes).volumes) lines.Volume(v, 1);
    return lines.lines;
  }
};

TEST_F(FwpackList, AgreesWithUefiExtractOnEveryDebianImageAndTheCraftedOnes) {
  if (!fs::exists(UEFIEXTRACT_PATH)) {
    GTEST_SKIP() << "UEFIExtract (Debian package uefitool-cli) is not installed";
  }
  std::set<fs::path> images;
  for (const char* dir : kFirmwareDirs) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".fd") images.insert(fs::canonical(entry.path()));
    }
  }
  for (const fs::path& path : images) {
    SCOPED_TRACE(path.string());
    const std::vector<uint8_t> bytes = image::ReadFile(path.string());
    ExpectSameLines(Listed(bytes), Reported(bytes));
  }
  const struct {
    const char* label;
    std::vector<uint8_t> image;
  } crafted[] = {
      {"the compressed PEI volume", CompressedImage()},
      {"a CRC32 section", Crc32Image()},
      {"an extended header", CompressedImage(PeiVolumeWithExtHeader(20))},
  };
  for (const auto& c : crafted) {
    SCOPED_TRACE(c.label);
    ExpectSameLines(Listed(c.image), Reported(c.image));
  }
  if (images.empty()) GTEST_SKIP() << "no Debian firmware image installed (ovmf, ovmf-ia32, ...)";
}

// What the list says of each part, as text and JSON; exit status 0 for an image read cleanly.
TEST_F(FwpackList, PrintsEachPartAsTextAndJson) {
  const fs::path input = dir_ / "firmware.fd";
  image::WriteFile(input.string(), CompressedImage());
  const Result text = Fwpack("list " + Q(input), dir_ / "err");
  EXPECT_EQ(text.status, 0) << Text(dir_ / "err");
  for (const char* line : {
           "volume at 0x00000000 size 0x8000 FFS v2 8C8CE578-8A3D-4F1C-9935-896185C32DD3 "
           "attributes 0x0003FEFF free 0x",
           "\n  file 0BEEF000-1111-2222-3344-5566778899AA volume image (0x0B) size 0x",
           "\n    section GUID-defined (0x02) size 0x",
           " at 0x00000060, LZMA\n",
           "\n      section raw (0x19) size 0xC at data offset 0x0\n",
           "\n        volume at data offset 0x10 size 0x4000 FFS v2",
           "\n          file C0C0C0C0-1111-2222-3344-5566778899AA \"MemoryInitPolicyPei\" PEI core "
           "(0x04) size 0x",
           " at volume offset 0x68 alignment 128 state 0xF8 valid\n",
           "section TE (0x12) size 0x",
           "section version (0x14) size 0xE at data offset 0x",
           " \"0 1.0\"\n",
           "\n  file 5EC5EC00-1111-2222-3344-5566778899AA raw (0x01) size 0x58 at 0x00008048",
       }) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }

  const Result json = Fwpack("list " + Q(input) + " --json", dir_ / "err");
  EXPECT_EQ(json.status, 0) << Text(dir_ / "err");
  const nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["size"], 0x9000);
  const nlohmann::json& outer = j["volumes"][0]["files"][0];
  EXPECT_EQ(outer["guid"], "0BEEF000-1111-2222-3344-5566778899AA");
  EXPECT_EQ(outer["type"], 0x0B);
  EXPECT_EQ(outer["image_offset"], 0x48);
  EXPECT_EQ(outer["state_name"], "valid");
  const nlohmann::json& lzma = outer["sections"][0];
  EXPECT_EQ(lzma["encoding"], "LZMA");
  EXPECT_EQ(lzma["opened"], true);
  const nlohmann::json& pei = lzma["sections"][1]["volumes"][0];
  EXPECT_TRUE(pei["image_offset"].is_null());
  EXPECT_EQ(pei["size"], 0x4000);
  EXPECT_EQ(pei["files"][1]["name"], "MemoryInitPolicyPei");
  EXPECT_EQ(pei["files"][1]["type_name"], "PEI core");
  EXPECT_TRUE(pei["fault"].is_null());
  EXPECT_EQ(j["volumes"][1]["image_offset"], 0x8000);

  // One FFS file, and a section whose encoding is not decoded here.
  const Result file = Fwpack("list " + Q(ffs_), dir_ / "err");
  EXPECT_EQ(file.status, 0) << Text(dir_ / "err");
  EXPECT_NE(file.out.find("\nfile AC0F2E15-0D7E-4054-AF60-06B574AA1245 \"MemoryInitPolicyPei\" "
                          "PEI module (0x06) size 0x"),
            std::string::npos)
      << file.out;
  image::WriteFile(input.string(), CompressedImage(PeiVolumeWithSection(
                                       GuidedSection(NamedGuid(0x6E6E6E6E), {1, 2, 3, 4}, 24))));
  const Result unknown = Fwpack("list " + Q(input), dir_ / "err");
  EXPECT_EQ(unknown.status, 0) << Text(dir_ / "err");
  EXPECT_NE(unknown.out.find("section GUID-defined (0x02) size 0x1C at data offset 0x0, "
                             "6E6E6E6E-1111-2222-3344-5566778899AA, not decoded here\n"),
            std::string::npos)
      << unknown.out;

  // A variable store: its range, layout and records.
  const fs::path store = dir_ / "vars.fd";
  image::WriteFile(store.string(), image::ReadFile("/usr/share/OVMF/OVMF32_VARS_4M.fd"));
  if (fs::file_size(store) != 0) {
    const Result vars = Fwpack("list " + Q(store), dir_ / "err");
    EXPECT_EQ(vars.status, 0) << Text(dir_ / "err");
    EXPECT_NE(vars.out.find("FFF12B8D-7696-4C8B-A985-2747075B4F50 attributes 0x"),
              std::string::npos)
        << vars.out;
    EXPECT_NE(vars.out.find("\n  variable store 0x48-0x40000: authenticated records, "),
              std::string::npos)
        << vars.out;
  }
}

// Damaged and unknown parts: listed where they lie with their fault (on stderr too, exit 2),
// what lies after them in their container left out; never a crash.
TEST_F(FwpackList, ShowsDamageWhereItLies) {
  std::vector<uint8_t> badData = CompressedImage();
  badData[0x8048 + 40] ^= 0xFF;  // the last volume's raw file
  std::vector<uint8_t> badLzma = CompressedImage();
  badLzma[0x60 + 24 + 20] ^= 0xFF;
  image::SealFfsFile(badLzma, 0x48);
  const std::vector<uint8_t> ffs3 = WithHeaderField(
      PeiVolume(), offsetof(image::FvHeader, FileSystemGuid), image::kFfs3FileSystemGuid);
  std::vector<uint8_t> truncated = CompressedImage();
  truncated.resize(0x8800);
  const struct {
    const char* label;
    std::vector<uint8_t> image;
    const char* fault;
  } cases[] = {
      {"a file's data checksum", badData,
       "file at 0x00008048: file 5EC5EC00-1111-2222-3344-5566778899AA at offset 0x48: bad data "
       "checksum"},
      {"LZMA data", badLzma,
       "section at 0x00000060: volume at image offset 0x0 > file "
       "0BEEF000-1111-2222-3344-5566778899AA > LZMA section at data offset "
       "0x0: "},
      {"an FFS v3 volume", ffs3,
       "volume at 0x00000000: volume file system "
       "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A is FFS v3, which is not "
       "supported"},
      {"a volume cut short", truncated,
       "image: volume at image offset 0x8000: length 0x1000 runs past the end of the 0x8800-byte "
       "image"},
      {"no volume at all", std::vector<uint8_t>(0x100, 0x5A),
       "image: no firmware volume in the input, and it is not one FFS file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path input = dir_ / "damaged.fd";
    image::WriteFile(input.string(), c.image);
    const Result r = Fwpack("list " + Q(input), dir_ / "err");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(Text(dir_ / "err").find("fwpack list: " + input.string() + ": " + c.fault),
              std::string::npos)
        << Text(dir_ / "err");
    EXPECT_NE(r.out.find("damaged: "), std::string::npos) << r.out;
    EXPECT_EQ(Fwpack("list " + Q(input) + " --json", dir_ / "err").status, 2);
  }
  image::WriteFile((dir_ / "empty").string(), {});
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExpectRefused(
      dir_,
      {{"list {empty}", "{empty}: the file is empty"},
       {"list {fifo}", "{fifo}: cannot read a FIFO; give a file"},
       {"list {dir}", "{dir}: cannot read a directory; give a file"}},
      {{"{empty}", (dir_ / "empty").string()}, {"{fifo}", fifo.string()}, {"{dir}", dir_.string()}},
      dir_ / "nothing");
}

}  // namespace
