// The platform the board hosts: the PEI foundation substitute and the devices it emulates,
// acting on one boot's session.
#pragma once

#include <memory>

#include "emu/board/Platform.h"
#include "emu/board/Session.h"

namespace emu {

// Answers the guest's calls, its window, port and CPUID accesses, and the board's requests for
// tables, reset and results, through the Platform interface. Its working state sits in a type that
// is only declared here.
class EmulatedPlatform final : public Platform {
 public:
  explicit EmulatedPlatform(Session& session);
  // Needs its definition where Parts is complete, because the unique_ptr deletes a Parts there.
  ~EmulatedPlatform();
  EmulatedPlatform(const EmulatedPlatform&) = delete;
  EmulatedPlatform& operator=(const EmulatedPlatform&) = delete;

  void WriteTables(uc_engine* uc) override;
  void Reset(const Scenario& s) override;
  uint32_t ServicesPointer() const override;
  bool Call(uint32_t address) override;
  uint64_t ConfigRead(uint64_t offset, unsigned size) override;
  void ConfigWrite(uint64_t offset, unsigned size, uint64_t value) override;
  uint64_t BoardRead(uint64_t offset, unsigned size) override;
  void BoardWrite(uint64_t offset, unsigned size, uint64_t value) override;
  uint32_t PortIn(uint32_t port, int size) override;
  void PortOut(uint32_t port, int size, uint32_t value) override;
  void Cpuid() override;
  std::optional<uint8_t> Peek(uint32_t address) const override;
  void Collect(Report& report) override;

 private:
  struct Parts;
  // Held by reference, so the session must outlive this object.
  Session& session_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace emu
