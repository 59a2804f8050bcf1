// What the board hosts: the devices behind its windows and ports, and the foundation behind
// its trap page and read-only area. The board maps the memory, runs the CPU and hands every
// access it has no RAM for to the platform.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>

#include "emu/report/Report.h"
#include "emu/scenario/Scenario.h"

namespace emu {

class Platform {
 public:
  // Writes the trap page's stubs and the foundation's tables, after the board (re)mapped them.
  virtual void WriteTables(uc_engine* uc) = 0;
  // Before each boot, with the session reset for it.
  virtual void Reset(const Scenario& s) = 0;
  // The PeiServices pointer the entry point is given.
  virtual uint32_t ServicesPointer() const = 0;
  // Performs the stub at `address` of the trap page (not the return stub); false when no
  // stub is there.
  virtual bool Call(uint32_t address) = 0;

  // Offsets are relative to the start of each window.
  virtual uint64_t ConfigRead(uint64_t offset, unsigned size) = 0;
  virtual void ConfigWrite(uint64_t offset, unsigned size, uint64_t value) = 0;
  virtual uint64_t BoardRead(uint64_t offset, unsigned size) = 0;
  virtual void BoardWrite(uint64_t offset, unsigned size, uint64_t value) = 0;
  virtual uint32_t PortIn(uint32_t port, int size) = 0;
  virtual void PortOut(uint32_t port, int size, uint32_t value) = 0;
  virtual void Cpuid() = 0;
  // The byte a debugger sees at a device window's address, without an access taking place.
  virtual std::optional<uint8_t> Peek(uint32_t address) const = 0;

  // At the boot's end, before any observer sees the report: what the platform knows of the
  // boot (the installed policy, the services pointer, the virtual time).
  virtual void Collect(Report& report) = 0;

 protected:
  ~Platform() = default;
};

}  // namespace emu
