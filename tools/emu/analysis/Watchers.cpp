// The explain boots' observers at work: the installation that ends a changed boot, the
// variable buffers opened by GetVariable and the guest's reads of them.
#include "Watchers.h"

#include "Inputs.h"

namespace emu::explain {

void UntilInstalled::OnEvent(size_t, const Event& e, uint32_t) {
  installed_ = installed_ || e.kind == EventKind::InstallPpi;
}

void UntilInstalled::OnInstruction(uint32_t, Guest& guest) {
  if (installed_) guest.EndRun("explain: the policy is installed");
}

void VariableReads::OnEvent(size_t, const Event& e, uint32_t) {
  if (e.kind != EventKind::GetVariable || !e.hasBuffer || e.status != 0 || !e.guid) return;
  uint32_t data = 0;
  constexpr uint32_t kDataArgument = 6 * 4;  // above the return address
  if (!guest_->Read(guest_->Get(Guest::Register::Esp) + kDataArgument, &data, 4)) return;
  for (size_t i = 0; i < s_.variables.size(); ++i)
    if (!VariableShadowed(s_, i) && s_.variables[i].name == e.name &&
        s_.variables[i].guid == *e.guid) {
      const std::string family = VariableFamily(s_, i);
      std::vector<bool>& read = read_[family];
      read.resize(s_.variables[i].data.size());
      addresses_[family] = data;
      buffers_.push_back({data, &read, std::vector<bool>(read.size(), true)});
    }
}

void VariableReads::OnMemory(Access access, uint32_t, uint32_t address, uint32_t size, uint64_t) {
  for (Buffer& b : buffers_)
    for (uint32_t i = 0; i < size; ++i) {
      const uint64_t offset = uint64_t{address} + i - b.address;
      if (address + i < b.address || offset >= b.open.size() || !b.open[offset]) continue;
      if (access == Access::Read)
        (*b.read)[offset] = true;
      else
        b.open[offset] = false;
    }
}

}  // namespace emu::explain
