// The module's device accesses as QEMU logs them, cut from the log of
// `-trace 'memory_region_ops_*' -d guest_errors -D FILE` between the marker a test PEIM writes to
// the debug console right before the module and the next write to that console (the consumer's
// first line, or a test PEIM called back while the module runs, whose own accesses end with a
// further marker that opens the window again).
//
// The log has two kinds of lines:
//
//   memory_region_ops_read cpu 0 mr 0x55.. addr 0x73 value 0xff.. size 1 name 'io'
//   Invalid write at addr 0xFF7081C5, size 1, region '(null)', reason: rejected
//
// The first is an access that reached a device or an undecoded port (`addr` absolute in its
// address space), the second a memory access that reached nothing: it carries no value, and a
// read of that kind gives the guest 0. RAM and flash accesses are not logged at all, and the
// accesses a debugger makes through QEMU's gdb stub (`cpu -1`) are not the guest's.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qemutest {

struct Access {
  bool port = false;  // an I/O port; otherwise a memory address
  bool write = false;
  uint64_t address = 0;
  uint8_t width = 0;              // bits
  std::optional<uint64_t> value;  // empty for a write that reached nothing
  bool operator==(const Access&) const = default;
};

// "IoRead port 0x0073 8-bit 0x05", "MmioWrite 0xFF7081C5 8-bit (not logged)".
std::string Describe(const Access& a);

// The accesses a cut of the log holds, in order. A device that implements byte accesses
// only logs each byte of a wider access as its own line; the consecutive byte lines of one
// access to a region named in `byteRegions` are joined into that access again.
std::vector<Access> ParseAccesses(const std::vector<std::string>& lines,
                                  const std::set<std::string>& byteRegions);

// Reads the log from a FIFO while QEMU writes it and keeps only the module's window; the rest
// (hundreds of megabytes, nearly all the firmware's own timer reads) is dropped as it comes.
class TraceWindow {
 public:
  // Creates the FIFO at `fifo` and starts reading it.
  explicit TraceWindow(const std::filesystem::path& fifo);
  ~TraceWindow();
  TraceWindow(const TraceWindow&) = delete;
  TraceWindow& operator=(const TraceWindow&) = delete;

  // Stops reading (after what is buffered) and returns the window's lines; `closed` tells
  // whether the window's last stretch ended.
  std::vector<std::string> Finish();
  bool opened() const { return opened_; }
  bool closed() const { return opened_ && !inside_; }

 private:
  void Read();
  void Line(std::string_view line);

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::string console_;  // the bytes written to the debug console so far, up to the marker
  std::vector<std::string> window_;
  bool opened_ = false;
  bool inside_ = false;
  std::thread reader_;
};

}  // namespace qemutest
