// fwpack pe32: the PE32 image the library converts and the .depex file beside it, and the
// inputs it refuses as fwpack te does, with exit 2, naming the fault and writing nothing.
#include "Fwpack.h"
#include "image/Pe.h"

namespace {

using namespace fwpack_test;

TEST_F(FwpackTe, Pe32WritesTheImageAndTheDependencyExpression) {
  const fs::path efi = dir_ / "fixture.efi";
  const fs::path depex = dir_ / "fixture.depex";
  const Result r =
      Fwpack(std::string("pe32 '") + TE_FIXTURE_ELF + "' -o " + Q(efi) +
                 " --depex ppi:" + image::GuidText(kPolicyPpiGuid) + " --depex-output " + Q(depex),
             dir_ / "err");
  ASSERT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(image::ReadFile(efi.string()),
            image::ElfToPe32(FixtureElf(), fs::path(TE_FIXTURE_ELF).filename().string()));
  // PUSH (0x02), the GUID as stored, END (0x08).
  std::vector<uint8_t> expected = {0x02};
  const uint8_t* guid = reinterpret_cast<const uint8_t*>(&kPolicyPpiGuid);
  expected.insert(expected.end(), guid, guid + sizeof(kPolicyPpiGuid));
  expected.push_back(0x08);
  EXPECT_EQ(image::ReadFile(depex.string()), expected);
  EXPECT_NE(r.out.find("pe32 size"), std::string::npos) << r.out;
}

TEST_F(FwpackTe, Pe32RefusesWhatTeRefuses) {
  // A well-formed TE image, so the refusal rests on the kind of file and not on damage.
  const fs::path te = dir_ / "fixture.te";
  image::WriteFile(te.string(), FixtureTe().Bytes());
  const std::vector<uint8_t> writable = WithWritableRdata();
  const fs::path writableElf = dir_ / "writable.elf";
  image::WriteFile(writableElf.string(), writable);

  // The missing file is matched by its name alone, which leaves the wording of the reason open.
  const struct {
    fs::path input;
    std::string fault;
  } cases[] = {{te, "not an ELF file"},
               {writableElf, "writable section .rdata"},
               {dir_ / "missing.elf", "missing.elf"}};
  for (const auto& c : cases) {
    // The cases share this path; the check that it does not exist after one run also shows that
    // the next starts without it.
    const fs::path out = dir_ / "out.efi";
    const Result r = Fwpack("pe32 " + Q(c.input) + " -o " + Q(out), dir_ / "err");
    EXPECT_EQ(r.status, 2) << c.input;
    EXPECT_NE(Text(dir_ / "err").find(c.fault), std::string::npos) << Text(dir_ / "err");
    EXPECT_FALSE(fs::exists(out)) << c.input;
  }
  // Here the TE file is both input and output, and its bytes must survive the refusal.
  EXPECT_EQ(Fwpack("pe32 " + Q(te) + " -o " + Q(te), dir_ / "err").status, 2);
  EXPECT_EQ(image::ReadFile(te.string()), FixtureTe().Bytes());
}

// The ELF input is the good fixture, so exit 2 comes from the dependency, and the message must
// quote it with its ppi: prefix.
TEST_F(FwpackTe, Pe32RefusesABadDependency) {
  const fs::path depex = dir_ / "out.depex";
  const Result r = Fwpack(std::string("pe32 '") + TE_FIXTURE_ELF + "' -o " + Q(dir_ / "out.efi") +
                              " --depex ppi:nonsense --depex-output " + Q(depex),
                          dir_ / "err");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(Text(dir_ / "err").find("ppi:nonsense"), std::string::npos) << Text(dir_ / "err");
  EXPECT_FALSE(fs::exists(depex));
}

}  // namespace
