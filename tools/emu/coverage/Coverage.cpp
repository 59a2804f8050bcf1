// The coverage counter: the ELF's code disassembled once into instructions with their lines and
// jumps, counted as the board runs them, written out as lcov records.
#include "emu/coverage/Coverage.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "emu/debug/Symbols.h"
#include "image/Elf32.h"
#include "image/Error.h"
#include "image/Te.h"

namespace emu {
namespace {

constexpr x86_insn kConditionalJumps[] = {
    X86_INS_JAE, X86_INS_JA, X86_INS_JBE, X86_INS_JB, X86_INS_JCXZ, X86_INS_JECXZ, X86_INS_JE,
    X86_INS_JGE, X86_INS_JG, X86_INS_JLE, X86_INS_JL, X86_INS_JNE,  X86_INS_JNO,   X86_INS_JNP,
    X86_INS_JNS, X86_INS_JO, X86_INS_JP,  X86_INS_JS, X86_INS_LOOP, X86_INS_LOOPE, X86_INS_LOOPNE,
};

bool IsConditionalJump(unsigned id) {
  return std::find(std::begin(kConditionalJumps), std::end(kConditionalJumps), id) !=
         std::end(kConditionalJumps);
}

// The registers an instruction reads or writes, each sub-register as its 32-bit register.
using Registers = std::bitset<X86_REG_ENDING>;

// The 32-bit register that holds a general register's part; any other register as it is.
x86_reg FullRegister(uint16_t reg) {
  static constexpr x86_reg kParts[][4] = {
      {X86_REG_EAX, X86_REG_AX, X86_REG_AL, X86_REG_AH},
      {X86_REG_EBX, X86_REG_BX, X86_REG_BL, X86_REG_BH},
      {X86_REG_ECX, X86_REG_CX, X86_REG_CL, X86_REG_CH},
      {X86_REG_EDX, X86_REG_DX, X86_REG_DL, X86_REG_DH},
      {X86_REG_ESI, X86_REG_SI, X86_REG_SIL, X86_REG_SIL},
      {X86_REG_EDI, X86_REG_DI, X86_REG_DIL, X86_REG_DIL},
      {X86_REG_EBP, X86_REG_BP, X86_REG_BPL, X86_REG_BPL},
      {X86_REG_ESP, X86_REG_SP, X86_REG_SPL, X86_REG_SPL},
  };
  for (const auto& parts : kParts)
    if (std::find(std::begin(parts), std::end(parts), reg) != std::end(parts)) return parts[0];
  return static_cast<x86_reg>(reg);
}

struct Instruction {
  uint32_t address = 0;  // link-time
  uint8_t size = 0;
  bool conditional = false;
  bool transfer = false;  // any jump, call or return: straight-line code ends here
  uint32_t target = 0;    // a conditional jump's destination (link-time)
  Registers reads, writes;
  Registers replaces;  // registers written whole (a 32-bit register, the flags)
  int32_t line = -1;   // index into the lines, or -1 outside the line table
  // The lines whose statements begin here (is_stmt rows at this address): a line runs when
  // one of these runs, not when code of it that the compiler moved elsewhere does.
  std::vector<int32_t> statements;
  // For a statement hoisted above the conditional jump of an earlier line: that jump, and
  // its side (0 taken, 1 not taken) on which the statement runs.
  int32_t decider = -1;
  uint8_t side = 0;
};

// The code a line's count is taken in: an inlined copy (its index), a function's own code
// (kFunctionCode plus its address), or kNoCode. A line counts the sum over these.
using Instance = int64_t;
constexpr Instance kNoCode = -1;
constexpr Instance kFunctionCode = Instance{1} << 32;

// The call line of an inlined copy: it runs as often as the copy's entry.
struct CallSite {
  int32_t line;
  Instance instance;  // the code the call lies in
  int32_t entry;      // the instruction the copy is entered at
};

struct SourceLine {
  std::string file;  // absolute
  uint32_t line;
  bool operator<(const SourceLine& o) const {
    return std::tie(file, line) < std::tie(o.file, o.line);
  }
};

}  // namespace

struct Coverage::Impl {
  Symbols symbols;
  image::TeImage linked;  // the TE image the ELF converts to
  uint32_t codeBegin = 0;
  std::vector<Instruction> instructions;
  std::vector<int32_t> instructionAt;  // code offset -> instruction index, or -1
  std::vector<SourceLine> lines;
  std::vector<Instance> instanceOf;  // per instruction: the innermost code it belongs to
  std::vector<CallSite> callSites;
  std::vector<uint64_t> executed, taken, notTaken;  // per instruction
  uint64_t boots = 0;

  // The boot in progress.
  bool active = false;
  uint32_t offset = 0;   // run address - link address (Symbols::SymbolOffset)
  int32_t pending = -1;  // the conditional jump that ran last, until the next instruction

  explicit Impl(const std::string& elfPath, const std::vector<uint8_t>& elf)
      : symbols(Symbols::Load(elfPath)), linked(image::TeImage::Parse(image::ElfToTe(elf))) {}
  void Disassemble(const std::vector<uint8_t>& elf);
  void AttributeLines();
  void AttributeInstances();
  Instance Around(const InlinedCopy& copy) const;
  Instance LineInstance(int32_t line, Instance at) const;
  void FindHoistedStatements();
  int32_t LineAt(uint32_t address) const;
  bool FeedsTheTest(size_t from, size_t jump) const;
};

// The registers an instruction reads and writes, as capstone's detail gives them.
void AccessedRegisters(csh handle, const cs_insn* insn, Instruction& into) {
  cs_regs read, written;
  uint8_t readCount = 0, writtenCount = 0;
  if (cs_regs_access(handle, insn, read, &readCount, written, &writtenCount) != CS_ERR_OK) return;
  for (uint8_t r = 0; r < readCount; r++) into.reads.set(FullRegister(read[r]));
  for (uint8_t w = 0; w < writtenCount; w++) {
    into.writes.set(FullRegister(written[w]));
    if (FullRegister(written[w]) == written[w]) into.replaces.set(written[w]);
  }
}

void Coverage::Impl::Disassemble(const std::vector<uint8_t>& elf) {
  std::vector<image::elf::AllocatedSection> code;
  for (const image::elf::AllocatedSection& s : image::elf::AllocatedSections(elf))
    if (s.code) code.push_back(s);
  if (code.empty()) throw image::FormatError(symbols.Path() + ": no code section");
  codeBegin = code.front().address;
  instructionAt.assign(code.back().address + code.back().size - codeBegin, -1);

  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK)
    throw image::InternalError("capstone: cannot open");
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = cs_malloc(handle);
  const uint32_t imageBase = static_cast<uint32_t>(linked.Header().ImageBase);
  for (const image::elf::AllocatedSection& s : code) {
    const uint8_t* bytes = linked.Bytes().data() + linked.FileOffset(s.address - imageBase);
    size_t left = s.size;
    uint64_t address = s.address;
    while (left > 0) {
      const uint8_t* at = bytes + (address - s.address);
      if (!cs_disasm_iter(handle, &at, &left, &address, insn)) {
        // Not an instruction (padding): go on at the next byte.
        ++address;
        --left;
        continue;
      }
      instructionAt[insn->address - codeBegin] = static_cast<int32_t>(instructions.size());
      Instruction& decoded = instructions.emplace_back();
      decoded.address = static_cast<uint32_t>(insn->address);
      decoded.size = static_cast<uint8_t>(insn->size);
      decoded.conditional = IsConditionalJump(insn->id);
      decoded.transfer = cs_insn_group(handle, insn, CS_GRP_JUMP) ||
                         cs_insn_group(handle, insn, CS_GRP_CALL) ||
                         cs_insn_group(handle, insn, CS_GRP_RET);
      const cs_x86& x86 = insn->detail->x86;
      if (decoded.conditional && x86.op_count == 1 && x86.operands[0].type == X86_OP_IMM)
        decoded.target = static_cast<uint32_t>(x86.operands[0].imm);
      AccessedRegisters(handle, insn, decoded);
    }
  }
  cs_free(insn, 1);
  cs_close(&handle);
  executed.assign(instructions.size(), 0);
  taken.assign(instructions.size(), 0);
  notTaken.assign(instructions.size(), 0);
}

// Each instruction belongs to the line of the last line-table row at or below its address,
// unless that row ends a sequence; line 0 (code of no line) belongs to none. It begins the
// statements of the is_stmt rows at its own address.
void Coverage::Impl::AttributeLines() {
  const std::vector<LineRow>& rows = symbols.Lines();
  const std::filesystem::path root = symbols.SourceRoot();
  std::map<SourceLine, int32_t> index;
  auto lineOf = [&](const LineRow& row) {
    SourceLine line{(root / row.file).lexically_normal().string(), row.line};
    auto [it, added] = index.emplace(line, static_cast<int32_t>(lines.size()));
    if (added) lines.push_back(line);
    return it->second;
  };
  for (Instruction& insn : instructions) {
    auto after = std::upper_bound(rows.begin(), rows.end(), insn.address,
                                  [](uint32_t a, const LineRow& r) { return a < r.address; });
    if (after == rows.begin()) continue;
    const LineRow& row = *(after - 1);
    if (row.endSequence || row.line == 0) continue;
    insn.line = lineOf(row);
    for (auto at = after; at != rows.begin() && (at - 1)->address == insn.address; --at)
      if ((at - 1)->statement && !(at - 1)->endSequence && (at - 1)->line != 0)
        insn.statements.push_back(lineOf(*(at - 1)));
  }
  // A statement of no code of its own (its row followed at once by another at the same
  // address) is no line with code.
  std::vector<bool> hasCode(lines.size(), false);
  for (const Instruction& insn : instructions)
    if (insn.line >= 0) hasCode[insn.line] = true;
  for (Instruction& insn : instructions)
    std::erase_if(insn.statements, [&](int32_t line) { return !hasCode[line]; });
  // An inlined copy's call line is a line with code: the copy's.
  for (const InlinedCopy& copy : symbols.InlinedCopies()) {
    const uint32_t offset = copy.entry - codeBegin;
    if (offset >= instructionAt.size() || instructionAt[offset] < 0) continue;
    callSites.push_back(
        {lineOf(LineRow{0, copy.callFile, copy.callLine}), Around(copy), instructionAt[offset]});
  }
}

// Each instruction's code: the function symbol over it, then the inlined copies, each after
// the copy it lies in, so that the innermost wins.
void Coverage::Impl::AttributeInstances() {
  instanceOf.assign(instructions.size(), kNoCode);
  for (size_t i = 0; i < instructions.size(); i++)
    if (const FunctionRange* f = symbols.FunctionAt(instructions[i].address))
      instanceOf[i] = kFunctionCode + f->low;
  const std::vector<InlinedCopy>& copies = symbols.InlinedCopies();
  for (size_t c = 0; c < copies.size(); c++)
    for (const auto& [low, high] : copies[c].ranges)
      for (uint32_t address = low; address < high; address++) {
        const uint32_t offset = address - codeBegin;
        if (offset < instructionAt.size() && instructionAt[offset] >= 0)
          instanceOf[instructionAt[offset]] = static_cast<Instance>(c);
      }
}

// The code an inlined copy lies in: the copy it was inlined into, else its function's own.
Instance Coverage::Impl::Around(const InlinedCopy& copy) const {
  if (copy.parent >= 0) return copy.parent;
  const FunctionRange* function = symbols.FunctionAt(copy.entry);
  return function ? kFunctionCode + function->low : kNoCode;
}

// The code a line at an instruction of `at` counts in: a copy's own call line (the row the
// compiler puts where the copy begins) belongs to the code around the copy.
Instance Coverage::Impl::LineInstance(int32_t line, Instance at) const {
  const std::filesystem::path root = symbols.SourceRoot();
  while (at >= 0 && at < kFunctionCode) {
    const InlinedCopy& copy = symbols.InlinedCopies()[static_cast<size_t>(at)];
    if (lines[line].line != copy.callLine ||
        lines[line].file != (root / copy.callFile).lexically_normal().string())
      break;
    at = Around(copy);
  }
  return at;
}

int32_t Coverage::Impl::LineAt(uint32_t address) const {
  const uint32_t offset = address - codeBegin;
  if (offset >= instructionAt.size() || instructionAt[offset] < 0) return -1;
  return instructions[instructionAt[offset]].line;
}

// Whether a value the instruction at `from` writes is read before it is replaced, up to and
// including the jump: then it is part of the test rather than code hoisted above it.
bool Coverage::Impl::FeedsTheTest(size_t from, size_t jump) const {
  Registers live = instructions[from].writes;
  for (size_t k = from + 1; k <= jump; k++) {
    if ((instructions[k].reads & live).any()) return true;
    live &= ~instructions[k].replaces;
  }
  return false;
}

// GCC may schedule an instruction of a statement above the test that decides whether the
// statement runs, and the line table still gives it the statement's row (`return 0;` inside an
// `if` becomes a `xor` before the `cmp`). Such a statement row is followed, in straight-line
// code, by a statement of an earlier line of the same file that ends in a conditional jump
// whose test does not read what the statement's instruction wrote; the statement runs on the side
// of that jump that does not go on to a later line of the file (the code after the `if`), when
// exactly one side is so.
void Coverage::Impl::FindHoistedStatements() {
  for (size_t i = 0; i < instructions.size(); i++) {
    Instruction& hoisted = instructions[i];
    if (hoisted.statements.empty()) continue;
    const SourceLine& line = lines[hoisted.statements.front()];
    int32_t earlier = -1;  // the earlier line's statement met on the way
    for (size_t j = i + 1; j < instructions.size() && !instructions[j - 1].transfer; j++) {
      const Instruction& next = instructions[j];
      if (next.address != instructions[j - 1].address + instructions[j - 1].size) break;
      for (int32_t s : next.statements)
        if (lines[s].file == line.file && lines[s].line < line.line) earlier = s;
      if (!next.conditional) continue;
      if (earlier < 0 || next.line != earlier || next.target == 0 || FeedsTheTest(i, j)) break;
      auto goesOn = [&](uint32_t address) {
        const int32_t at = LineAt(address);
        return at >= 0 && lines[at].file == line.file && lines[at].line > line.line;
      };
      const bool takenGoesOn = goesOn(next.target);
      const bool notTakenGoesOn = goesOn(next.address + next.size);
      if (takenGoesOn != notTakenGoesOn) {
        hoisted.decider = static_cast<int32_t>(j);
        hoisted.side = takenGoesOn ? 1 : 0;
      }
      break;
    }
  }
}

Coverage::Coverage(const std::string& elfPath) {
  std::vector<uint8_t> elf = image::ReadFile(elfPath);
  try {
    impl_ = std::make_unique<Impl>(elfPath, elf);
  } catch (const image::FormatError& e) {
    throw image::FormatError(elfPath + ": " + e.what());
  }
  impl_->Disassemble(elf);
  impl_->AttributeLines();
  impl_->AttributeInstances();
  impl_->FindHoistedStatements();
}

Coverage::~Coverage() = default;

bool Coverage::Built(const image::TeImage& te) const { return BuiltFrom(te, impl_->linked); }

uint64_t Coverage::Boots() const { return impl_->boots; }

void Coverage::OnImage(const image::TeImage& te, uint32_t loadAddress) {
  impl_->active = Built(te);
  impl_->pending = -1;
  if (!impl_->active) return;
  impl_->offset = impl_->symbols.SymbolOffset(te.EntryAddress(loadAddress));
  ++impl_->boots;
}

void Coverage::OnInstruction(uint32_t pc, Guest&) {
  Impl& c = *impl_;
  if (!c.active) return;
  const uint32_t link = Symbols::LinkAddress(pc, c.offset);
  if (c.pending >= 0) {
    const Instruction& jump = c.instructions[c.pending];
    ++(link == jump.address + jump.size ? c.notTaken : c.taken)[c.pending];
    c.pending = -1;
  }
  const uint32_t offset = link - c.codeBegin;
  if (offset >= c.instructionAt.size()) return;
  const int32_t i = c.instructionAt[offset];
  if (i < 0) return;
  ++c.executed[i];
  if (c.instructions[i].conditional) c.pending = i;
}

void Coverage::OnBootEnd(const Report&) {
  impl_->active = false;
  impl_->pending = -1;
}

lcov::Tracefile Coverage::Trace() const {
  const Impl& c = *impl_;
  lcov::Tracefile trace;
  // Each line's count in each code it has instructions in: the most any instruction that
  // begins one of its statements ran (or the copy it calls was entered), else the most any
  // of its instructions ran.
  struct Count {
    uint64_t begun = 0;
    uint64_t ran = 0;
    bool statement = false;
  };
  std::map<std::pair<int32_t, Instance>, Count> counts;
  std::map<int32_t, uint32_t> jumpsOnLine;  // line index -> conditional jumps seen so far
  for (size_t i = 0; i < c.instructions.size(); i++) {
    const Instruction& insn = c.instructions[i];
    if (insn.line < 0) continue;
    Count& own = counts[{insn.line, c.LineInstance(insn.line, c.instanceOf[i])}];
    own.ran = std::max(own.ran, c.executed[i]);
    const uint64_t begins = insn.decider < 0 ? c.executed[i]
                            : insn.side == 0 ? c.taken[insn.decider]
                                             : c.notTaken[insn.decider];
    for (int32_t line : insn.statements) {
      Count& begun = counts[{line, c.LineInstance(line, c.instanceOf[i])}];
      begun.begun = std::max(begun.begun, begins);
      begun.statement = true;
    }
    if (!insn.conditional) continue;
    const SourceLine& where = c.lines[insn.line];
    lcov::SourceRecord& record = trace[where.file];
    const uint32_t block = jumpsOnLine[insn.line]++;
    const bool ran = c.executed[i] > 0;
    record.branches[{where.line, block, 0}] = ran ? std::optional(c.taken[i]) : std::nullopt;
    record.branches[{where.line, block, 1}] = ran ? std::optional(c.notTaken[i]) : std::nullopt;
  }
  for (const CallSite& site : c.callSites) {
    Count& call = counts[{site.line, site.instance}];
    call.begun = std::max(call.begun, c.executed[site.entry]);
    call.statement = true;
  }
  for (const auto& [key, count] : counts) {
    const SourceLine& where = c.lines[key.first];
    trace[where.file].lines[where.line] += count.statement ? count.begun : count.ran;
  }
  for (const FunctionRange& f : c.symbols.Functions()) {
    const uint32_t offset = f.low - c.codeBegin;
    if (offset >= c.instructionAt.size() || c.instructionAt[offset] < 0) continue;
    const int32_t i = c.instructionAt[offset];
    if (c.instructions[i].line < 0) continue;
    const SourceLine& where = c.lines[c.instructions[i].line];
    lcov::SourceRecord& record = trace[where.file];
    record.functions[f.name] = where.line;
    record.functionHits[f.name] = c.executed[i];
  }
  return trace;
}

namespace {

// The environment's collector: merges its counts into the tracefile when the process ends.
class EnvironmentCoverage : public Coverage {
 public:
  EnvironmentCoverage(const std::string& elfPath, std::string tracefile)
      : Coverage(elfPath), tracefile_(std::move(tracefile)) {}
  ~EnvironmentCoverage() override {
    if (Boots() == 0) return;
    try {
      lcov::MergeIntoFile(tracefile_, Trace());
    } catch (const std::exception& e) {
      std::cerr << "coverage: " << e.what() << "\n";
    }
  }

 private:
  std::string tracefile_;
};

}  // namespace

BoardObserver* CoverageFromEnvironment() {
  static const std::unique_ptr<EnvironmentCoverage> collector =
      []() -> std::unique_ptr<EnvironmentCoverage> {
    const char* tracefile = std::getenv("EMU_COVERAGE");
    if (!tracefile || !*tracefile) return nullptr;
    const char* elf = std::getenv("EMU_COVERAGE_ELF");
    if (!elf || !*elf) {
      std::cerr
          << "coverage: EMU_COVERAGE is set but EMU_COVERAGE_ELF does not name the module's ELF\n";
      return nullptr;
    }
    try {
      return std::make_unique<EnvironmentCoverage>(elf, tracefile);
    } catch (const std::exception& e) {
      std::cerr << "coverage: " << e.what() << "\n";
      return nullptr;
    }
  }();
  return collector.get();
}

}  // namespace emu
