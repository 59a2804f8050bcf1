// What the fwpack tests share: running fwpack, the temporary files each test starts from, and
// the check that a refused command exits 2 naming its fault, writes nothing and leaves its inputs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Command.h"
#include "FirmwareFixture.h"
#include "image/Ffs.h"
#include "module/policy/PolicyRecords.h"

namespace fwpack_test {

using namespace image_test;
namespace fs = std::filesystem;

// The PPI a consumer of the module waits for.
inline const image::Guid kPolicyPpiGuid = MEMORY_INIT_POLICY_PPI_GUID;

struct Result {
  int status;
  std::string out;
};

// Runs fwpack with args (already shell-quoted), capturing stdout; stderr to a file.
inline Result Fwpack(const std::string& args, const fs::path& err) {
  const testsupport::CommandResult r =
      testsupport::RunCommand(testsupport::ShellQuote(FWPACK_PATH) + " " + args);
  image::WriteFile(err.string(), {r.err.begin(), r.err.end()});
  return {r.status, r.out};
}

inline std::string Text(const fs::path& path) {
  const std::vector<uint8_t> bytes = image::ReadFile(path.string());
  return std::string(bytes.begin(), bytes.end());
}

class FwpackTe : public TempDirTest {
 protected:
  std::string Q(const fs::path& p) const { return "'" + p.string() + "'"; }
};

class FwpackPackaging : public FwpackTe {
 protected:
  void SetUp() override {
    FwpackTe::SetUp();
    te_ = dir_ / "fixture.te";
    ffs_ = dir_ / "fixture.ffs";
    image::WriteFile(te_.string(), FixtureTe().Bytes());
    image::WriteFile(ffs_.string(), image::BuildPeimFile(FixtureTe(), {}));
  }
  fs::path te_, ffs_;
};

class FwpackInsert : public FwpackPackaging {
 protected:
  void SetUp() override {
    FwpackPackaging::SetUp();
    image_ = dir_ / "firmware.fd";
    image::WriteFile(image_.string(), CompressedImage());
  }
  fs::path image_;
};

struct CommandFault {
  std::string args;   // after the subcommand; {te} {ffs} {out} stand for the paths
  std::string fault;  // in which the same names stand for the paths unquoted
};

inline std::string Expand(std::string args, const std::map<std::string, std::string>& paths) {
  for (const auto& [key, path] : paths) {
    for (size_t at; (at = args.find(key)) != std::string::npos;)
      args.replace(at, key.size(), "'" + path + "'");
  }
  return args;
}

// Runs each command: it must exit 2 naming its fault, write no output and leave every input
// file as it was.
inline void ExpectRefused(const fs::path& dir, const std::vector<CommandFault>& faults,
                          const std::map<std::string, std::string>& paths, const fs::path& out) {
  std::map<std::string, std::vector<uint8_t>> inputs;
  for (const auto& [key, path] : paths) {
    if (fs::is_regular_file(path)) inputs[path] = image::ReadFile(path);
  }
  for (const CommandFault& f : faults) {
    SCOPED_TRACE(f.args);
    EXPECT_EQ(Fwpack(Expand(f.args, paths), dir / "err").status, 2);
    std::string fault = f.fault;
    for (const auto& [key, path] : paths) {
      for (size_t at; (at = fault.find(key)) != std::string::npos;)
        fault.replace(at, key.size(), path);
    }
    EXPECT_NE(Text(dir / "err").find(fault), std::string::npos) << Text(dir / "err");
    EXPECT_FALSE(fs::exists(out));
    for (const auto& [path, bytes] : inputs) EXPECT_EQ(image::ReadFile(path), bytes) << path;
  }
}

}  // namespace fwpack_test
