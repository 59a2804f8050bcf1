// A PEIM file's settings from their text forms: the dependency, the file GUID, and a --peim
// argument whose settings replace what its file or the defaults give.
#include "Fixture.h"
#include "image/PeimSettings.h"
#include "module/policy/PolicyRecords.h"

namespace {

using namespace image_test;

const image::Guid kPolicyPpiGuid = MEMORY_INIT_POLICY_PPI_GUID;

TEST(PeimSettings, ReadsEachDependencyAndRefusesTheRest) {
  image::PeimFileOptions file;
  image::SetDepex("true", file);
  EXPECT_EQ(file.depex, image::Depex::kTrue);
  image::SetDepex("ppi:" + image::GuidText(kPolicyPpiGuid), file);
  EXPECT_EQ(file.depex, image::Depex::kPpi);
  EXPECT_EQ(file.depexPpi, kPolicyPpiGuid);
  image::SetDepex("variable-ppi", file);
  EXPECT_EQ(file.depex, image::Depex::kVariablePpi);

  const std::pair<const char*, const char*> refused[] = {
      {"", "dependency  is none of variable-ppi, true, ppi:GUID"},
      {"TRUE", "dependency TRUE is none of"},
      {"ppi:", "dependency ppi:: not ppi: and a registry GUID"},
      {"ppi:150CE416", "dependency ppi:150CE416: not ppi: and a registry GUID"},
  };
  for (const auto& [text, fault] : refused) {
    SCOPED_TRACE(text);
    ExpectFormatError([&] { image::SetDepex(text, file); }, fault);
  }
  ExpectFormatError([] { image::ParseGuidSetting("file GUID", "5A1F2E64"); },
                    "file GUID 5A1F2E64 is not a registry GUID");
}

using PeimArgument = FixtureTeFileTest;

TEST_F(PeimArgument, SettingsReplaceTheDefaults) {
  const image::PeimInput peim = image::ParsePeimArgument(
      te_ + ",name=PolicyDump,guid=5a1f2e64-3c7b-4d2e-9b41-7e0c6a8d9f13,depex=ppi:" +
      image::GuidText(kPolicyPpiGuid));
  EXPECT_EQ(peim.label, te_);
  EXPECT_EQ(peim.te.Bytes(), FixtureTe().Bytes());
  EXPECT_EQ(peim.file.name, "PolicyDump");
  EXPECT_EQ(image::GuidText(peim.file.fileName), "5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13");
  EXPECT_EQ(peim.file.depex, image::Depex::kPpi);
  EXPECT_EQ(peim.file.depexPpi, kPolicyPpiGuid);
  EXPECT_EQ(peim.file.version, image::PeimFileOptions{}.version);

  const image::PeimInput plain = image::ParsePeimArgument(te_);
  EXPECT_EQ(plain.file.fileName, image::kModuleFileGuid);
  EXPECT_EQ(plain.file.depex, image::Depex::kVariablePpi);
}

// A fault in the argument is named with the whole argument; the settings are read before the
// file, so a bad setting is named even when the file is missing.
TEST_F(PeimArgument, NamesTheArgumentInEachFault) {
  const std::string missing = (dir_ / "missing.te").string();
  const std::pair<std::string, std::string> refused[] = {
      {te_ + ",colour=red", "--peim " + te_ + ",colour=red: unknown setting colour"},
      {te_ + ",depex=maybe", "--peim " + te_ + ",depex=maybe: dependency maybe is none of"},
      {missing + ",name", "--peim " + missing + ",name: setting \"name\" is not key=value"},
      {",name=x", "--peim ,name=x: no TE image or PEIM file path before the settings"},
      {missing, missing + ": cannot open"},
  };
  for (const auto& [text, fault] : refused) {
    SCOPED_TRACE(text);
    ExpectFormatError([&] { image::ParsePeimArgument(text); }, fault);
  }
}

}  // namespace
