// The cut and the reading of QEMU's access trace, on lines as QEMU 7.2 writes them, without
// QEMU: the window between the module marker and the next debug-console write, and the
// accesses in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AccessTrace.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using qemutest::Access;

std::string Console(char c) {
  char line[128];
  std::snprintf(line, sizeof(line),
                "memory_region_ops_write cpu 0 mr 0x5601 addr 0x402 value 0x%x size 1 name "
                "'isa-debugcon'",
                static_cast<unsigned char>(c));
  return line;
}

std::vector<std::string> ConsoleText(const std::string& text) {
  std::vector<std::string> lines;
  for (char c : text) lines.push_back(Console(c));
  return lines;
}

TEST(AccessTrace, ReadsEachKindOfLine) {
  const struct {
    std::string line;
    Access access;
  } cases[] = {
      {"memory_region_ops_write cpu 0 mr 0x5602 addr 0x72 value 0x33 size 1 name 'io'",
       {true, true, 0x72, 8, 0x33}},
      // An undecoded port reads all ones, logged 64 bits wide.
      {"memory_region_ops_read cpu 0 mr 0x5602 addr 0x548 value 0xffffffffffffffff size 4 name "
       "'io'",
       {true, false, 0x548, 32, 0xFFFFFFFF}},
      {"memory_region_ops_read cpu 0 mr 0x5603 addr 0xe00f80a2 value 0x20 size 2 name "
       "'pcie-mmcfg-mmio'",
       {false, false, 0xE00F80A2, 16, 0x20}},
      {"Invalid read at addr 0xE00000E4, size 4, region '(null)', reason: rejected",
       {false, false, 0xE00000E4, 32, 0}},
      {"Invalid write at addr 0xFF7081C5, size 1, region '(null)', reason: rejected",
       {false, true, 0xFF7081C5, 8, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(qemutest::ParseAccesses({c.line, "trace_event_unknown x"}, {}),
              std::vector<Access>{c.access});
  }
  // The debugger's read of the TPM through QEMU's gdb stub is not the guest's.
  EXPECT_EQ(qemutest::ParseAccesses({"memory_region_ops_read cpu -1 mr 0x5604 addr 0xfed40000 "
                                     "value 0xa1 size 1 name 'tpm-tis-mmio'"},
                                    {}),
            std::vector<Access>{});
}

TEST(AccessTrace, JoinsTheByteLinesOfOneAccessOnlyForByteDevices) {
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    lines.push_back("memory_region_ops_read cpu 0 mr 0x5604 addr 0x50" + std::string(1, "cdef"[i]) +
                    " value 0x" + std::to_string(i + 1) + " size 1 name 'pvpanic'");
  }
  const Access joined = {true, false, 0x50C, 32, 0x04030201};
  EXPECT_EQ(qemutest::ParseAccesses(lines, {"pvpanic"}), std::vector<Access>{joined});
  EXPECT_EQ(qemutest::ParseAccesses(lines, {}).size(), 4u);
  // Two byte writes to neighbouring undecoded ports stay two accesses.
  EXPECT_EQ(qemutest::ParseAccesses(
                {"memory_region_ops_write cpu 0 mr 0x5602 addr 0x72 value 0x33 size 1 name 'io'",
                 "memory_region_ops_write cpu 0 mr 0x5602 addr 0x73 value 0xfe size 1 name 'io'"},
                {"pvpanic"})
                .size(),
            2u);
}

// Writes lines into the FIFO as QEMU would, then reads the window back.
std::vector<std::string> Cut(const std::vector<std::string>& lines, bool* opened, bool* closed) {
  const testsupport::TempFolder folder("access_trace_test");
  const fs::path fifo = folder / "trace.fifo";
  std::vector<std::string> window;
  {
    qemutest::TraceWindow trace(fifo);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    window = trace.Finish();  // reads what the FIFO holds before it stops
    *opened = trace.opened();
    *closed = trace.closed();
  }
  fs::remove(fifo);
  return window;
}

TEST(AccessTrace, KeepsOnlyTheLinesBetweenEachMarkerAndTheNextConsoleWrite) {
  const std::string inside =
      "memory_region_ops_read cpu 0 mr 0x5602 addr 0x73 value 0xff size 1 name 'io'";
  const std::string outside =
      "memory_region_ops_read cpu 0 mr 0x5605 addr 0x608 value 0x1234 size 4 name 'acpi-tmr'";
  std::vector<std::string> lines = {outside};
  for (const std::string& l : ConsoleText("FIXTURE x\nMARK modul")) lines.push_back(l);
  lines.push_back(outside);  // inside the marker's text: not yet the window
  for (const std::string& l : ConsoleText("e\n")) lines.push_back(l);
  lines.push_back(inside);
  lines.push_back(Console('P'));
  lines.push_back(outside);
  bool opened = false, closed = false;
  EXPECT_EQ(Cut(lines, &opened, &closed), std::vector<std::string>{inside});
  EXPECT_TRUE(opened);
  EXPECT_TRUE(closed);

  // A test PEIM called back inside the module reports, makes its own accesses, and writes the
  // marker again: the window goes on after it.
  const std::string again =
      "memory_region_ops_read cpu 0 mr 0x5605 addr 0x608 value 0xfff589 size 4 name 'acpi-tmr'";
  lines.pop_back();
  lines.pop_back();
  for (const std::string& l : ConsoleText("FIXTURE wrap\n")) lines.push_back(l);
  lines.push_back(outside);
  for (const std::string& l : ConsoleText("MARK module\n")) lines.push_back(l);
  lines.push_back(again);
  EXPECT_EQ(Cut(lines, &opened, &closed), (std::vector<std::string>{inside, again}));
  EXPECT_FALSE(closed);
  lines.push_back(Console('P'));
  lines.push_back(outside);
  EXPECT_EQ(Cut(lines, &opened, &closed), (std::vector<std::string>{inside, again}));
  EXPECT_TRUE(closed);

  EXPECT_EQ(Cut({outside, inside}, &opened, &closed), std::vector<std::string>{});
  EXPECT_FALSE(opened);
}

}  // namespace
