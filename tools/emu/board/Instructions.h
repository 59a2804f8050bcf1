// Classification of the image's instructions for the code hook: WRMSR is traced, other
// privileged instructions end the run. Each image offset is classified once per image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

enum class InstructionKind : uint8_t { Unclassified, Plain, Wrmsr, Privileged };

struct Instruction {
  InstructionKind kind;
  const char* name;  // for privileged instructions
};

// Classifies the instruction whose bytes start at code[0] (at most `length` bytes).
Instruction Classify(const uint8_t* code, size_t length);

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
