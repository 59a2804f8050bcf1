// The instruction classifier: decodes just enough of IA-32's prefixes and opcodes to tell the
// privileged instructions and WRMSR from the rest.
#include "Instructions.h"

namespace emu {
namespace {

bool IsPrefix(uint8_t b) {
  switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
      return true;
    default:
      return false;
  }
}

constexpr Instruction kPlain{InstructionKind::Plain, nullptr};
constexpr Instruction Privileged(const char* name) { return {InstructionKind::Privileged, name}; }

Instruction ClassifyTwoByte(uint8_t op, const uint8_t* rest, size_t length) {
  static constexpr const char* kGroup7[8] = {"SGDT", "SIDT",     "LGDT", "LIDT",
                                             "SMSW", "0F 01 /5", "LMSW", "INVLPG"};
  switch (op) {
    case 0x00:
      return Privileged("LLDT/LTR group (0F 00)");
    case 0x01:
      return Privileged(length > 0 ? kGroup7[rest[0] >> 3 & 7] : "0F 01");
    case 0x05:
      return Privileged("SYSCALL");
    case 0x06:
      return Privileged("CLTS");
    case 0x07:
      return Privileged("SYSRET");
    case 0x08:
      return Privileged("INVD");
    case 0x09:
      return Privileged("WBINVD");
    case 0x20:
    case 0x22:
      return Privileged("MOV CRn");
    case 0x21:
    case 0x23:
      return Privileged("MOV DRn");
    case 0x30:
      return {InstructionKind::Wrmsr, "WRMSR"};
    case 0x32:
      return Privileged("RDMSR");
    case 0x33:
      return Privileged("RDPMC");
    case 0x34:
      return Privileged("SYSENTER");
    case 0x35:
      return Privileged("SYSEXIT");
    default:
      return kPlain;
  }
}

}  // namespace

Instruction Classify(const uint8_t* code, size_t length) {
  size_t i = 0;
  while (i < length && i < 14 && IsPrefix(code[i])) ++i;
  if (i >= length) return kPlain;
  switch (code[i]) {
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
      return Privileged("INS/OUTS");
    case 0xCC:
      return Privileged("INT3");
    case 0xCD:
      return Privileged("INT n");
    case 0xCE:
      return Privileged("INTO");
    case 0xCF:
      return Privileged("IRET");
    case 0xF1:
      return Privileged("INT1");
    case 0xF4:
      return Privileged("HLT");
    case 0xFA:
      return Privileged("CLI");
    case 0xFB:
      return Privileged("STI");
    case 0x0F:
      if (i + 1 >= length) return kPlain;
      return ClassifyTwoByte(code[i + 1], code + i + 2, length - i - 2);
    default:
      return kPlain;
  }
}

}  // namespace emu
