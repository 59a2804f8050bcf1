// The Guest an observer is shown: registers through Unicorn's names for them, memory through
// the session's checked reads and writes.
#include "GuestAccess.h"

#include <algorithm>

#include "emu/board/MemoryMap.h"
#include "image/Address.h"

namespace emu {
namespace {

// Unicorn's names for Guest::Register, in its order.
constexpr int kUnicornRegisters[Guest::kRegisterCount] = {
    UC_X86_REG_EAX, UC_X86_REG_ECX,    UC_X86_REG_EDX, UC_X86_REG_EBX,
    UC_X86_REG_ESP, UC_X86_REG_EBP,    UC_X86_REG_ESI, UC_X86_REG_EDI,
    UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS,  UC_X86_REG_SS,
    UC_X86_REG_DS,  UC_X86_REG_ES,     UC_X86_REG_FS,  UC_X86_REG_GS};

// Unicorn's names for the x87 control registers of Guest::GetFloat, in its order.
constexpr int kUnicornFloatControls[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG,
                                         UC_X86_REG_FCS,  UC_X86_REG_FIP,  UC_X86_REG_FDS,
                                         UC_X86_REG_FDP,  UC_X86_REG_FOP};
constexpr int kFloatStackRegisters = 8;
constexpr int kFloatTopShift = 11;  // FPSW bits 13:11: the physical register that is ST(0)

}  // namespace

// Segment registers are answered with fixed flat selectors and never reach the engine. The second
// test relies on the enumeration placing SS, DS, ES, FS and GS after CS, as the table above does.
uint32_t GuestAccess::Get(Register r) const {
  if (r == Register::Cs) return kFlatCodeSelector;
  if (r > Register::Cs) return kFlatDataSelector;
  return session_.Register(kUnicornRegisters[static_cast<int>(r)]);
}

void GuestAccess::Set(Register r, uint32_t value) {
  session_.SetRegister(kUnicornRegisters[static_cast<int>(r)], value);
}

// Numbers 0 to 7 are ST(n), ten bytes each; from 8 on they index the control table, so 8 is FPCW
// and 9 is FPSW, each given as four bytes, low byte first. Numbers past the table's end must not
// be passed.
std::vector<uint8_t> GuestAccess::GetFloat(int n) const {
  if (n >= kFloatStackRegisters) {
    uint64_t value = 0;  // some are narrower, a few wider
    Checked(uc_reg_read(session_.uc, kUnicornFloatControls[n - kFloatStackRegisters], &value));
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  }
  uint8_t value[16] = {};
  Checked(uc_reg_read(session_.uc, PhysicalFloat(n), value));
  return std::vector<uint8_t>(value, value + 10);
}

// Short input is padded with zeros and anything beyond 16 bytes is dropped. Writing FPSW can move
// the top of the stack, after which the same ST(n) number reaches another physical register.
void GuestAccess::SetFloat(int n, const std::vector<uint8_t>& bytes) {
  uint8_t value[16] = {};
  std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), sizeof value), value);
  Checked(uc_reg_write(session_.uc,
                       n >= kFloatStackRegisters ? kUnicornFloatControls[n - kFloatStackRegisters]
                                                 : PhysicalFloat(n),
                       value));
}

// Goes byte by byte so that one range may cross between memory and device windows. It stops at the
// first byte neither can supply, so the result may be shorter than asked, or empty.
std::vector<uint8_t> GuestAccess::Inspect(uint32_t address, uint32_t length) const {
  std::vector<uint8_t> bytes;
  // The 64-bit sum keeps the end from wrapping: 0xFFFFFFF0 plus 0x20 is 0x100000010, not 0x10.
  for (uint64_t a = address; a < uint64_t{address} + length && a < image::kAddressSpace; ++a) {
    uint8_t byte;
    if (session_.Read(static_cast<uint32_t>(a), &byte, 1))
      bytes.push_back(byte);
    else if (std::optional<uint8_t> device = platform_.Peek(static_cast<uint32_t>(a)))
      bytes.push_back(*device);
    else
      break;
  }
  return bytes;
}

// An empty, overlong or unwritable range is refused whole, before any byte changes.
bool GuestAccess::Write(uint32_t address, const void* data, uint32_t length) {
  if (length == 0 || uint64_t{address} + length > image::kAddressSpace ||
      !session_.ServiceWritable(address, length))
    return false;
  session_.Write(address, data, length);
  return true;
}

int GuestAccess::PhysicalFloat(int n) const {
  uint32_t status = session_.Register(UC_X86_REG_FPSW);
  // The modulo also discards the status bits above the top field: FPSW 0x7000 shifts to 14, and
  // ST(3) gives 17 mod 8, register FP1.
  return UC_X86_REG_FP0 + static_cast<int>(((status >> kFloatTopShift) + n) % kFloatStackRegisters);
}

void GuestAccess::Checked(uc_err err) const {
  if (err != UC_ERR_OK)
    session_.Fail(std::string("emulator: an x87 register: ") + uc_strerror(err));
}

}  // namespace emu
