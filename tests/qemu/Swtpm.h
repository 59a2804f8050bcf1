// The TPM 2.0 of the TPM boards: Debian's swtpm on a socket in the test's directory, which
// QEMU's tpm-tis device reaches through `-tpmdev emulator`; ended with the test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace qemutest {

class Swtpm {
 public:
  // Whether swtpm and swtpm_ioctl are installed (Debian packages swtpm, swtpm-tools).
  static bool Installed();

  // Starts a TPM whose state lives in dir/tpm. With `established`, its establishment flag is
  // set first, as a measured launch sets it (swtpm_ioctl's locality-4 hash sequence).
  Swtpm(const std::filesystem::path& dir, bool established);

  // Whether it listens; otherwise error() says why.
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // QEMU's options that put it behind the TIS interface at 0xFED40000.
  std::vector<std::string> QemuArguments() const;

 private:
  std::string Control(const std::string& arguments) const;

  std::filesystem::path state_;
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> process_;
  std::string error_;
};

}  // namespace qemutest
