// Classification of the image's instructions for the code hook: WRMSR is traced, other
// privileged instructions end the run, and so do x87, MMX, SSE and AVX instructions (the module
// executes none but the two moves of its services-pointer slot MM7). Each image offset is
// classified once per image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

enum class InstructionKind : uint8_t { Unclassified, Plain, Wrmsr, Privileged, FloatingPoint };

struct Instruction {
  InstructionKind kind;
  const char* name;  // for privileged and floating-point (x87, MMX, SSE, AVX) instructions
};

// Classifies the instruction whose bytes start at code[0] (at most `length` bytes).
Instruction Classify(const uint8_t* code, size_t length);

// True for the instruction at code[0] when it is one of the encodings the processor refuses
// with an invalid-opcode fault and the engine cannot translate (it aborts the whole process
// instead): a far CALL or JMP through a register (FF /3, FF /5 with a register operand), and
// LOCK on an instruction that cannot take it or on a register destination. The board ends the
// engine's run before such an instruction is translated, as the processor's fault would.
bool Untranslatable(const uint8_t* code, size_t length);

// Offsets must lie inside the image.
class InstructionCache {
 public:
  void Reset(std::vector<uint8_t> image) {
    image_ = std::move(image);
    kinds_.assign(image_.size(), InstructionKind::Unclassified);
  }
  // True once the instruction at `offset` was classified as plain (the hot path's test).
  bool KnownPlain(uint32_t offset) const { return kinds_[offset] == InstructionKind::Plain; }
  Instruction At(uint32_t offset) {
    Instruction insn = Classify(image_.data() + offset, image_.size() - offset);
    kinds_[offset] = insn.kind;
    return insn;
  }

 private:
  std::vector<uint8_t> image_;
  std::vector<InstructionKind> kinds_;
};

}  // namespace emu
