// The TPM 2.0 of the TPM boards: Debian's swtpm on a control socket, which QEMU's tpm-tis
// device reaches through `-tpmdev emulator`; ended with the test.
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
  // set first, as a measured launch sets it (swtpm_ioctl's locality-4 hash sequence). Its
  // socket lies in a folder of its own in the temporary folder, whose short name keeps the
  // path within a Unix socket's 107 bytes where dir's, named after the test, may not be;
  // removed with the TPM.
  Swtpm(const std::filesystem::path& dir, bool established);
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // Whether it listens; otherwise error() says why.
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // QEMU's options that put it behind the TIS interface at 0xFED40000.
  std::vector<std::string> QemuArguments() const;

 private:
  std::string Control(const std::string& arguments) const;

  std::filesystem::path state_;
  std::filesystem::path socketDir_;
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> process_;
  std::string error_;
};

}  // namespace qemutest
