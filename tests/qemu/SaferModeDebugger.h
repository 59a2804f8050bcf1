// The gdb session of the TPM and stall boards (gdb/SaferModeCheck.py) on QEMU's gdb stub: it
// gives the module's CPUID the SMX flag TCG cannot set, can make the first TPM_ACCESS reads
// "not valid", and logs every WRMSR the module executes; and its log, read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace qemutest {

struct TpmRead {
  uint8_t seen;   // what the module got
  uint8_t given;  // what the TPM answered
};

struct MsrWrite {
  uint32_t index;
  uint64_t value;
  bool operator==(const MsrWrite&) const = default;
};

struct SaferModeLog {
  bool moduleFound = false;
  std::vector<uint32_t> cpuidLeaves;
  uint32_t versionEcx = 0;        // CPUID leaf 1's ECX as the module saw it
  std::vector<TpmRead> tpmReads;  // only while reads are made not valid
  std::vector<MsrWrite> msrWrites;
  std::string end;  // why the session ended
};

// The lines of the log (the script's header describes them).
SaferModeLog ParseSaferModeLog(const std::string& text);

// A TCP port on 127.0.0.1 that nothing listens on now.
uint16_t FreeLoopbackPort();

class SaferModeDebugger {
 public:
  // Whether Debian's gdb (with its Python) is installed.
  static bool Installed();

  // Starts gdb in batch mode; it connects once QEMU listens on port, finds the loaded copy
  // of the module whose TE image is moduleTe, and makes the first invalidTpmReads TPM_ACCESS
  // reads give 0.
  SaferModeDebugger(const std::filesystem::path& dir, const std::filesystem::path& moduleTe,
                    unsigned invalidTpmReads);

  // QEMU's options for the stub: on the loopback address only, the processor held until
  // gdb lets it run.
  std::vector<std::string> QemuArguments() const;

  // Waits for the session to end (QEMU has been stopped) and returns its log.
  SaferModeLog Finish();
  std::filesystem::path log() const { return log_; }

 private:
  uint16_t port_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> gdb_;
};

}  // namespace qemutest
