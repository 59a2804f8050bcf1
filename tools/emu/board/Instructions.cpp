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

// The legacy prefixes an instruction starts with: how many (at most 14, since an instruction
// is at most 15 bytes), and those that matter here.
struct Prefixes {
  size_t count = 0;
  bool lock = false;
  bool simd = false;  // 66, F2 or F3: selects the SSE form of an MMX opcode
};

Prefixes ReadPrefixes(const uint8_t* code, size_t length) {
  constexpr size_t kMaxPrefixes = 14;
  Prefixes p;
  for (; p.count < length && p.count < kMaxPrefixes && IsPrefix(code[p.count]); ++p.count) {
    const uint8_t b = code[p.count];
    p.lock = p.lock || b == 0xF0;
    p.simd = p.simd || b == 0x66 || b == 0xF2 || b == 0xF3;
  }
  return p;
}

constexpr Instruction kPlain{InstructionKind::Plain, nullptr};
constexpr Instruction Privileged(const char* name) { return {InstructionKind::Privileged, name}; }
constexpr Instruction kX87{InstructionKind::FloatingPoint, "x87"};
constexpr Instruction kMmx{InstructionKind::FloatingPoint, "MMX"};
constexpr Instruction kSse{InstructionKind::FloatingPoint, "SSE"};
constexpr Instruction kAvx{InstructionKind::FloatingPoint, "AVX"};

// The register-field of a ModRM byte, and whether it names memory (mod other than 3).
unsigned ModrmReg(uint8_t modrm) { return modrm >> 3 & 7; }
bool ModrmMemory(uint8_t modrm) { return modrm >> 6 != 3; }

// MOVQ MM7, m64 (0F 6F) and MOVQ m64, MM7 (0F 7F) without an operand-size or repeat prefix:
// the services-pointer slot's own load and store.
bool IsSlotMove(uint8_t op, const uint8_t* rest, size_t length, bool simdPrefix) {
  return (op == 0x6F || op == 0x7F) && !simdPrefix && length > 0 && ModrmReg(rest[0]) == 7 &&
         ModrmMemory(rest[0]);
}

// The two-byte opcodes (after 0F) of MMX, SSE and their state: with a 66, F2 or F3 prefix an
// MMX opcode is its SSE form. Returns null for any other opcode.
const Instruction* ClassifySimd(uint8_t op, const uint8_t* rest, size_t length, bool simdPrefix) {
  if (IsSlotMove(op, rest, length, simdPrefix)) return nullptr;
  const Instruction* mmxOrSse = simdPrefix ? &kSse : &kMmx;
  if (op == 0x0E || op == 0x0F || op == 0x77) return &kMmx;  // FEMMS, 3DNow!, EMMS
  if ((op >= 0x60 && op <= 0x77) || op == 0x7E || op == 0x7F || (op >= 0xD0 && op <= 0xFE))
    return mmxOrSse;
  if ((op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2F) || (op >= 0x50 && op <= 0x5F) ||
      op == 0xC2 || (op >= 0xC4 && op <= 0xC6) || op == 0x3A)
    return &kSse;
  if (op == 0x38) return length > 0 && rest[0] >= 0xF0 ? nullptr : mmxOrSse;  // not MOVBE, CRC32
  // FXSAVE, FXRSTOR, LDMXCSR, STMXCSR (the fences are 0F AE with a register operand).
  if (op == 0xAE && length > 0 && ModrmMemory(rest[0]) && ModrmReg(rest[0]) < 4) return &kSse;
  return nullptr;
}

// LOCK is taken only by these, and only with a memory destination: ADD, OR, ADC, SBB, AND,
// SUB, XOR (00-31 and group 1 but CMP), XCHG, NOT and NEG (group 3), INC and DEC (groups 4
// and 5), and after 0F: BTS, BTR, BTC (and group 8 but BT), CMPXCHG, XADD, CMPXCHG8B.
bool TakesLock(uint8_t op, bool twoByte, uint8_t modrm) {
  if (!ModrmMemory(modrm)) return false;
  unsigned reg = ModrmReg(modrm);
  if (twoByte) {
    switch (op) {
      case 0xAB:
      case 0xB3:
      case 0xBB:
      case 0xB0:
      case 0xB1:
      case 0xC0:
      case 0xC1:
        return true;
      case 0xBA:
        return reg >= 5;
      case 0xC7:
        return reg == 1;
      default:
        return false;
    }
  }
  if (op < 0x38 && (op & 0x07) < 2) return true;
  switch (op) {
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83:
      return reg != 7;
    case 0x86:
    case 0x87:
      return true;
    case 0xF6:
    case 0xF7:
      return reg == 2 || reg == 3;
    case 0xFE:
    case 0xFF:
      return reg < 2;
    default:
      return false;
  }
}

Instruction ClassifyTwoByte(uint8_t op, const uint8_t* rest, size_t length, bool simdPrefix) {
  static constexpr const char* kGroup7[8] = {"SGDT", "SIDT",     "LGDT", "LIDT",
                                             "SMSW", "0F 01 /5", "LMSW", "INVLPG"};
  if (const Instruction* simd = ClassifySimd(op, rest, length, simdPrefix)) return *simd;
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

bool Untranslatable(const uint8_t* code, size_t length) {
  const Prefixes prefixes = ReadPrefixes(code, length);
  const size_t i = prefixes.count;
  bool twoByte = i < length && code[i] == 0x0F;
  size_t op = i + (twoByte ? 1 : 0);
  if (op + 1 >= length) return false;
  uint8_t modrm = code[op + 1];
  if (!twoByte && code[op] == 0xFF && !ModrmMemory(modrm) &&
      (ModrmReg(modrm) == 3 || ModrmReg(modrm) == 5))
    return true;
  return prefixes.lock && !TakesLock(code[op], twoByte, modrm);
}

Instruction Classify(const uint8_t* code, size_t length) {
  const Prefixes prefixes = ReadPrefixes(code, length);
  const size_t i = prefixes.count;
  if (i >= length) return kPlain;
  if (code[i] >= 0xD8 && code[i] <= 0xDF) return kX87;  // the escape opcodes
  if (code[i] == 0x9B) return kX87;                     // FWAIT
  // VEX (C4, C5) and EVEX (62): in 32-bit code LES, LDS and BOUND unless the next byte's top
  // bits are both set.
  if ((code[i] == 0xC4 || code[i] == 0xC5 || code[i] == 0x62) && i + 1 < length &&
      code[i + 1] >> 6 == 3)
    return kAvx;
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
      return ClassifyTwoByte(code[i + 1], code + i + 2, length - i - 2, prefixes.simd);
    default:
      return kPlain;
  }
}

}  // namespace emu
