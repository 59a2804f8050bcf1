// fwpack insert: the image the library builds, a PEIM file's own names kept, damage refused
// unless accepted, and every refused argument: exit 2, the fault named, the input untouched.
#include <set>

#include "Fwpack.h"
#include "image/Insert.h"

namespace {

using namespace fwpack_test;

TEST_F(FwpackInsert, WritesWhatTheLibraryBuildsAndLeavesTheInputAlone) {
  const fs::path out = dir_ / "new.fd";
  const std::vector<uint8_t> input = image::ReadFile(image_.string());
  // One TE goes in twice. The second entry needs its own guid, because without one both files
  // would take the same default name and the insertion would be refused. The GUID is given in
  // lower case here and in upper case below, so either case must parse to the same name.
  const Result r = Fwpack("insert " + Q(image_) + " -o " + Q(out) + " --peim " + Q(te_) +
                              ",depex=true --peim " + Q(te_) +
                              ",guid=5a1f2e64-3c7b-4d2e-9b41-7e0c6a8d9f13,name=PolicyDump,"
                              "depex=ppi:" +
                              image::GuidText(kPolicyPpiGuid),
                          dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(image::ReadFile(image_.string()), input);

  image::PeimFileOptions module, dump;
  module.depex = image::Depex::kTrue;
  dump.name = "PolicyDump";
  dump.fileName = *image::ParseGuid("5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13");
  dump.depex = image::Depex::kPpi;
  dump.depexPpi = kPolicyPpiGuid;
  // The expected image comes from the library, given the options the command line should have
  // produced. A setting that was parsed wrongly or dropped shows up as a difference in the bytes.
  const image::InsertResult expected = image::InsertPeims(
      input, {{te_.string(), FixtureTe(), module}, {te_.string(), FixtureTe(), dump}});
  EXPECT_EQ(image::ReadFile(out.string()), expected.image);
  // The report is checked by fragments that stop before sizes and offsets which depend on the
  // compressor or the fixture.
  for (const char* line :
       {"PEI volume volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > LZMA "
        "section at data offset 0x0 > volume-image section at data offset 0xC\n",
        "  runs at 0x00820000, size 0x4000, free 0x",
        "file AC0F2E15-0D7E-4054-AF60-06B574AA1245 type 0x06",
        "file 5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13 type 0x06", "  te header 0x008",
        "recompressed volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > "
        "LZMA section at data offset 0x0: 0x",
        "(properties 0x5D, dictionary 0x100000)\n", "wrote "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

// A PEIM file given to --peim keeps its name, dependency, user-interface name and version;
// a setting replaces what it says.
TEST_F(FwpackInsert, APeimFileKeepsItsNamesAndDependency) {
  // Each option gets a value of its own, so one lost while the PEIM file is read back would change
  // the inserted file.
  image::PeimFileOptions own;
  own.name = "PolicyDump";
  own.version = "2.5";
  own.build = 7;
  own.fileName = *image::ParseGuid("5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13");
  own.depex = image::Depex::kPpi;
  own.depexPpi = kPolicyPpiGuid;
  const fs::path peim = dir_ / "dump.ffs";
  image::WriteFile(peim.string(), image::BuildPeimFile(FixtureTe(), own));
  const std::vector<uint8_t> input = image::ReadFile(image_.string());
  // Only the name differs from own: the setting must leave the version, build, GUID and dependency
  // as the file has them.
  image::PeimFileOptions renamed = own;
  renamed.name = "Renamed";
  struct Case {
    std::string setting;
    image::PeimFileOptions expected;
  } cases[] = {{"", own}, {",name=Renamed", renamed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Both cases write to the same path, so the second also shows that insert replaces an output
    // file that already exists.
    const fs::path out = dir_ / "new.fd";
    const Result r = Fwpack(
        "insert " + Q(image_) + " -o " + Q(out) + " --peim " + Q(peim) + c.setting, dir_ / "err");
    ASSERT_EQ(r.status, 0) << Text(dir_ / "err");
    // The library gets the bare fixture TE with the expected options, while the command got only
    // the PEIM file. Equal images show that the TE and its options were recovered from that file
    // in full.
    EXPECT_EQ(image::ReadFile(out.string()),
              image::InsertPeims(input, {{peim.string(), FixtureTe(), c.expected}}).image);
    EXPECT_NE(r.out.find("file 5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13 type 0x06"), std::string::npos)
        << r.out;
  }
}

// A section whose data is not decoded here is named on stderr as not checked; the insertion
// goes on.
TEST_F(FwpackInsert, NotesWhatItCouldNotCheck) {
  const fs::path in = dir_ / "standard.fd", out = dir_ / "new.fd";
  // The section goes inside the PEI volume, which is itself compressed, so the note has to give
  // the whole path from the outer volume down to it.
  image::WriteFile(in.string(), CompressedImage(PeiVolumeWithSection(
                                    CompressionSection(1, 0x100, {1, 2, 3, 4, 5, 6, 7, 8}))));
  const Result r = Fwpack("insert " + Q(in) + " -o " + Q(out) + " --peim " + Q(te_), dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  // stderr is compared as a whole, so a second note or a stray warning would fail the test as
  // well.
  EXPECT_EQ(Text(dir_ / "err"),
            "fwpack insert: note: " + in.string() +
                ": volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > LZMA "
                "section at data offset 0x0 > volume-image section at data offset 0xC > file "
                "5EC70000-1111-2222-3344-5566778899AA > compression section at data offset 0x0: "
                "EFI-standard compression (type 1) is not decoded here, so what it holds could "
                "not be checked\n");
  EXPECT_TRUE(fs::exists(out));
}

// The shipped module inserted with fwpack into images whose outer file ends with the LZMA
// section and 0-3 bytes of padding (the noise file gives each padding another recompressed
// size), and into an image that is one volume: peirun finds the module where insert placed it
// and boots it on the default board to its return.
TEST_F(FwpackInsert, PeirunBootsWhatInsertWrote) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
  std::set<size_t> paddings;
  for (size_t noise = 0; noise < 8; ++noise) {
    // The noise file grows by one byte per round only to vary the length of the compressed
    // section; which length comes out is up to the compressor.
    const std::vector<uint8_t> compressed =
        Compress(SectionStream(PeiVolume({NoiseFile(64 + noise)})));
    // The padding brings the 24-byte file header and the section to a multiple of 4. A section of
    // 1001 bytes ends at 1025, which is 1 past a multiple, so 3 bytes follow. The outer % 4 turns
    // a result of 4 into 0 when the end is already aligned.
    const size_t padding = (4 - (24 + compressed.size()) % 4) % 4;
    paddings.insert(padding);
    images.push_back({"noise " + std::to_string(noise) + ", padding " + std::to_string(padding),
                      Concat(PaddedMainVolume(compressed, padding), SecVolume())});
  }
  // The paddings come from compressed sizes that the test does not choose. This check fails if
  // they no longer cover all four values, instead of letting a case drop out unnoticed.
  EXPECT_EQ(paddings.size(), 4u) << "a padding of 0-3 bytes is missing";
  images.push_back({"one volume", MainVolume(Compress(SectionStream(PeiVolume())))});
  for (const auto& [label, firmware] : images) {
    SCOPED_TRACE(label);
    const fs::path in = dir_ / "in.fd", out = dir_ / "out.fd";
    image::WriteFile(in.string(), firmware);
    // Without this, a run that wrote nothing would leave the previous round's image in place, and
    // peirun would boot that one.
    fs::remove(out);
    // depex=true lets the module be dispatched without waiting for a PPI.
    const Result r =
        Fwpack("insert " + Q(in) + " -o " + Q(out) + " --peim " + Q(MODULE_TE_PATH) + ",depex=true",
               dir_ / "err");
    ASSERT_EQ(r.status, 0) << Text(dir_ / "err");
    const testsupport::CommandResult boot =
        testsupport::RunCommand(testsupport::ShellQuote(PEIRUN_PATH) + " " + Q(out) + " --json");
    // A zero exit status alone does not show that the module did its work, so the report must also
    // say that it was installed.
    EXPECT_EQ(boot.status, 0) << boot.err;
    EXPECT_NE(boot.out.find("\"installed\": true"), std::string::npos) << boot.out;
  }
}

// Damage off the insertion's way is refused, or with --accept-damage reported as a warning.
TEST_F(FwpackInsert, DamageElsewhereIsRefusedUnlessAccepted) {
  std::vector<uint8_t> damaged = CompressedImage();
  // The last volume starts at 0x8000 and states a length of 0x1000, so with one byte gone the
  // image ends at 0x8FFF, just short of it. The PEI volume that the insertion changes is not
  // touched.
  damaged.pop_back();  // the last volume now runs past the end
  const fs::path in = dir_ / "damaged.fd", out = dir_ / "new.fd";
  image::WriteFile(in.string(), damaged);
  const std::string damage =
      in.string() + ": volume at image offset 0x8000: length 0x1000 runs past the end";
  Result r = Fwpack("insert " + Q(in) + " -o " + Q(out) + " --peim " + Q(te_), dir_ / "err");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(Text(dir_ / "err").find("fwpack insert: " + damage), std::string::npos)
      << Text(dir_ / "err");
  EXPECT_NE(Text(dir_ / "err").find("; --accept-damage inserts all the same, with a warning"),
            std::string::npos);
  // This has to be checked before the accepted run below, which writes to the same path.
  EXPECT_FALSE(fs::exists(out));
  r = Fwpack("insert " + Q(in) + " -o " + Q(out) + " --accept-damage --peim " + Q(te_),
             dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_NE(Text(dir_ / "err").find("fwpack insert: warning: " + damage), std::string::npos)
      << Text(dir_ / "err");
  // Accepting the damage changes only whether the insertion goes ahead: the command must write
  // exactly what the library builds from the damaged input, without repairing it.
  EXPECT_EQ(image::ReadFile(out.string()),
            image::InsertPeims(damaged, {{te_.string(), FixtureTe(), {}}}, {true}).image);
}

TEST_F(FwpackInsert, BadInputExitsTwoNamingTheFault) {
  const fs::path out = dir_ / "out.fd";
  const fs::path junk = dir_ / "junk.bin";
  // The zeros serve in both roles: given to --peim they are neither a TE image nor a PEIM file,
  // and given as the image they hold no PEI volume.
  image::WriteFile(junk.string(), std::vector<uint8_t>(0x1000, 0));
  const fs::path full = dir_ / "full.fd";
  // Makes the volume just large enough for the core: its file, counted from 0x68, with the end
  // rounded up to 0x100. A file of 0x234 bytes would end at 0x29C and give a volume of 0x300. Less
  // than 0x100 bytes then remain, too few for the fixture's file.
  const uint32_t justTheCore = static_cast<uint32_t>(
      (0x68 + TeFile(kCoreGuid, image::kFfsTypePeiCore).size() + 0xFF) / 0x100 * 0x100);
  image::WriteFile(full.string(), CompressedImage(PeiVolume({}, justTheCore)));
  const fs::path volume = dir_ / "pei.fv", raw = dir_ / "raw.ffs";
  image::WriteFile(volume.string(), PeiVolume());
  // This is a well-formed file, so it gets past the checks that stop the junk and is refused for
  // its type alone.
  image::WriteFile(raw.string(), image::BuildFfsFile(kOuterGuid, image::kFfsTypeRaw, 8, {1, 2, 3}));
  // A path is quoted when its placeholder is replaced, and the shell joins it to the settings that
  // follow, as in {te},name=. Two --peim entries without a guid collide on the default name. The
  // last two cases name an input as the output, once the image and once the TE; ExpectRefused
  // compares both afterwards, so writing before the check would be caught.
  const CommandFault faults[] = {
      {"insert {image} -o {out}", "--peim is required"},
      {"insert {image} -o {out} --peim {te},colour=red",
       ": unknown setting colour (guid, name, depex)"},
      {"insert {image} -o {out} --peim {te},name", "setting \"name\" is not key=value"},
      {"insert {image} -o {out} --peim {te},name=", "setting \"name=\" is not key=value"},
      {"insert {image} -o {out} --peim ,name=x",
       "no TE image or PEIM file path before the settings"},
      {"insert {image} -o {out} --peim {te},guid=5A1F2E64",
       "file GUID 5A1F2E64 is not a registry GUID"},
      {"insert {image} -o {out} --peim {te},depex=maybe",
       "dependency maybe is none of variable-ppi, true, ppi:GUID"},
      {"insert {image} -o {out} --peim {te},depex=ppi:150CE416",
       "dependency ppi:150CE416: not ppi: and a registry GUID"},
      {"insert {image} -o {out} --peim {te},name=Caf\xC3\xA9",
       "holds a character other than printable ASCII"},
      {"insert {image} -o {out} --peim {junk}", "{junk}: neither a TE image nor a PEIM file"},
      {"insert {image} -o {out} --peim {volume}",
       "{volume}: a firmware volume, neither a TE image nor a PEIM file"},
      {"insert {image} -o {out} --peim {raw}",
       "{raw}: file 0BEEF000-1111-2222-3344-5566778899AA at offset 0x0: type 0x1 is not that of a "
       "PEIM file (0x6)"},
      {"insert {junk} -o {out} --peim {te}", "no PEI volume"},
      {"insert {full} -o {out} --peim {te}", "do not fit the"},
      {"insert {image} -o {out} --peim {te} --peim {te}", "a second file named AC0F2E15"},
      {"insert {image} -o {image} --peim {te}", "is the input file"},
      {"insert {image} -o {te} --peim {te}", "is the input file"},
  };
  // A placeholder missing from this map would reach the command as literal text. {out} is listed
  // too, but as no such file exists it is not recorded among the inputs to compare.
  ExpectRefused(dir_, {std::begin(faults), std::end(faults)},
                {{"{te}", te_.string()},
                 {"{image}", image_.string()},
                 {"{volume}", volume.string()},
                 {"{raw}", raw.string()},
                 {"{full}", full.string()},
                 {"{out}", out.string()},
                 {"{junk}", junk.string()}},
                out);
}

}  // namespace
