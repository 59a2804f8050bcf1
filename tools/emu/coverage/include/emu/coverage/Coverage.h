// Line and branch coverage of the module's sources, counted on the shipped machine code:
// every instruction of the ELF's code (found by disassembling it with Capstone) belongs to
// the source line the line table gives it, and each conditional jump counts how often it
// was taken and not taken. Boots of images built from that ELF add up, wherever the image
// ran (TE, PEIM file or volume, relocated or not); other images are not counted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "emu/board/Observer.h"
#include "emu/coverage/Lcov.h"

namespace emu {

class Coverage : public BoardObserver {
 public:
  // Reads the module's linked ELF. Throws image::FormatError when it cannot be read, has no
  // line table, or does not convert to a TE image.
  explicit Coverage(const std::string& elfPath);
  ~Coverage() override;

  // Whether `te` was built from the ELF.
  bool Built(const image::TeImage& te) const;
  // Boots counted so far.
  uint64_t Boots() const;
  // The counts as tracefile records, one per source file, with absolute paths: each line
  // with code, counted in each inlined copy and function it has code in and summed over them
  // (in each, the most any instruction that begins its statement ran, an is_stmt row of the
  // line table; for a line without one, the most any of its instructions ran; for the call of
  // an inlined copy, the runs of the copy's entry), each conditional jump as two branches of
  // its line (taken, then not taken; '-' while the jump never ran) and each function of the
  // symbol table (calls: runs of its first instruction).
  lcov::Tracefile Trace() const;

  void OnImage(const image::TeImage& te, uint32_t loadAddress) override;
  void OnInstruction(uint32_t pc, Guest& guest) override;
  void OnBootEnd(const Report& report) override;
  bool WantsMemory() const override { return false; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The collector for the tracefile the environment names: EMU_COVERAGE=FILE, with the
// module's ELF in EMU_COVERAGE_ELF. One for the whole process, shared by every board; its
// counts are merged into FILE when the process exits. Null when EMU_COVERAGE is unset, or
// when the ELF cannot be read (a message on stderr says so).
BoardObserver* CoverageFromEnvironment();

}  // namespace emu
