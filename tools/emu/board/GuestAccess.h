// The guest's registers and memory as an observer sees them (emu/board/Observer.h's Guest),
// over the session and, for what a debugger inspects in device windows, the platform.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emu/board/Observer.h"
#include "emu/board/Platform.h"
#include "emu/board/Session.h"

namespace emu {

class GuestAccess final : public Guest {
 public:
  GuestAccess(Session& session, const Platform& platform)
      : session_(session), platform_(platform) {}
  uint32_t Get(Register r) const override;
  void Set(Register r, uint32_t value) override;
  bool Read(uint32_t address, void* out, uint32_t length) const override {
    return session_.Read(address, out, length);
  }
  std::vector<uint8_t> GetFloat(int n) const override;
  void SetFloat(int n, const std::vector<uint8_t>& bytes) override;
  std::vector<uint8_t> Inspect(uint32_t address, uint32_t length) const override;
  bool Write(uint32_t address, const void* data, uint32_t length) override;
  void EndRun(const std::string& why) override { session_.Stop(why); }
  void WantsChanged() override { wantsChanged_ = true; }
  // Whether WantsChanged was called since the last call.
  bool TakeWantsChanged() { return std::exchange(wantsChanged_, false); }

 private:
  // Unicorn's register for ST(n): physical register (top + n) mod 8.
  int PhysicalFloat(int n) const;
  void Checked(uc_err err) const;

  Session& session_;
  const Platform& platform_;
  bool wantsChanged_ = false;
};

}  // namespace emu
