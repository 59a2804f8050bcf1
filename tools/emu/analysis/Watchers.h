// The observers explain boots with: one that ends a changed boot once the policy is
// installed, one that finds which variable bytes the module reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emu/board/Observer.h"
#include "emu/scenario/Scenario.h"

namespace emu::explain {

// Ends a changed boot once the policy is installed: the module writes no policy byte after
// that, and what follows (the safer-mode check, its TPM poll) may take long.
class UntilInstalled final : public BoardObserver {
 public:
  void OnBootStart(Guest&) override { installed_ = false; }
  void OnEvent(size_t, const Event& e, uint32_t) override;
  void OnInstruction(uint32_t, Guest& guest) override;
  bool WantsMemory() const override { return false; }

 private:
  bool installed_ = false;
};

// Which bytes of each variable the module loads: a successful GetVariable into a buffer
// opens the buffer (its Data argument, the sixth on the stack); a guest read of a byte
// marks it read, a guest write closes it (the stack frame is being reused).
class VariableReads final : public BoardObserver {
 public:
  explicit VariableReads(const Scenario& s) : s_(s) {}

  void OnBootStart(Guest& guest) override {
    guest_ = &guest;
    buffers_.clear();
  }
  void OnEvent(size_t, const Event& e, uint32_t) override;
  void OnMemory(Access access, uint32_t, uint32_t address, uint32_t size, uint64_t) override;

  std::map<std::string, std::vector<bool>> Take() { return std::move(read_); }
  // Where the service filled each variable's buffer (the last read), by family.
  const std::map<std::string, uint32_t>& BufferAddresses() const { return addresses_; }

 private:
  struct Buffer {
    uint32_t address;
    std::vector<bool>* read;
    std::vector<bool> open;
  };
  const Scenario& s_;
  Guest* guest_ = nullptr;
  std::vector<Buffer> buffers_;
  std::map<std::string, std::vector<bool>> read_;
  std::map<std::string, uint32_t> addresses_;
};

}  // namespace emu::explain
