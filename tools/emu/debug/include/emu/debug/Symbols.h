// The module's symbols and source lines, read from its linked ELF (with DWARF debug
// information) through elfutils' libdw: the function and file:line of a link-time address,
// the address range of a function, the whole line table and the source lines it covers.
//
// Addresses here are link-time addresses. A run places the code elsewhere when the TE header
// is not where the ELF was linked: SymbolOffset gives the difference for a run whose entry
// point was at `runEntry` (gdb's `add-symbol-file -o`), and LinkAddress maps a run address
// back. It is not the report's relocation delta, which is measured from where the TE image
// itself was rebased to run: a volume's image runs where fwpack rebased it (delta 0) at a
// symbol offset from the ELF.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace image {
class TeImage;
}

namespace emu {

// Where an instruction came from. `file` is empty when the line table does not cover the
// address; `function` is the innermost function (an inlined one when the compiler inlined it),
// empty when no function covers it.
struct SourceLocation {
  std::string function;
  std::string file;  // shortened: relative to the parent of the sources' common folder
  uint32_t line = 0;
  // Where an inlined `function` was inlined: the caller and the line of the call in it
  // (empty when the function was not inlined).
  std::string caller;
  std::string callFile;
  uint32_t callLine = 0;

  bool Known() const { return !file.empty(); }
  // "Function file:line", with " in Caller file:line" for inlined code; "Function" or ""
  // when less is known.
  std::string Text() const;
};

// One row of the line table.
struct LineRow {
  uint32_t address = 0;
  std::string file;  // shortened as in SourceLocation
  uint32_t line = 0;
  bool statement = false;    // the row starts a statement (a breakpoint belongs here)
  bool endSequence = false;  // the first address past a contiguous run of code
};

// One copy of a function the compiler inlined, with code of its own: where it was inlined
// and the code it covers.
struct InlinedCopy {
  std::string callFile;  // shortened as in SourceLocation
  uint32_t callLine = 0;
  uint32_t entry = 0;                                 // where its code is entered
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [low, high), by address
  int32_t parent = -1;  // the copy it was inlined into (an index), -1 for a function's own code
};

// A function symbol of the ELF: [low, high).
struct FunctionRange {
  std::string name;    // demangled, without its parameter list ("ReadSetupVariable")
  std::string symbol;  // as in the symbol table ("_Z17ReadSetupVariable...")
  uint32_t low = 0;
  uint32_t high = 0;
};

class Symbols {
 public:
  // Reads the ELF at `path`. Throws image::FormatError naming the file when it cannot be
  // read, is no ELF32, or carries no line table.
  static Symbols Load(const std::string& path);

  Symbols(Symbols&&) noexcept;
  Symbols& operator=(Symbols&&) noexcept;
  ~Symbols();

  const std::string& Path() const;
  // The folder the shortened file names are relative to.
  std::string SourceRoot() const;
  // The ELF's entry point (link-time).
  uint32_t Entry() const;
  // Run address minus the ELF's link address for a run whose entry point was at `runEntry`.
  uint32_t SymbolOffset(uint32_t runEntry) const { return runEntry - Entry(); }
  static uint32_t LinkAddress(uint32_t runAddress, uint32_t offset) { return runAddress - offset; }

  // Function and file:line of the instruction at a link-time address.
  SourceLocation Find(uint32_t address) const;
  // The function symbol covering an address, if any.
  const FunctionRange* FunctionAt(uint32_t address) const;
  // A function by its demangled name or its symbol; nullptr when there is none.
  const FunctionRange* Function(const std::string& name) const;
  // Every function symbol, by address.
  const std::vector<FunctionRange>& Functions() const;
  // Every line-table row, by address (rows of one address in table order).
  const std::vector<LineRow>& Lines() const;
  // Every inlined copy with code, each after the copy it lies in.
  const std::vector<InlinedCopy>& InlinedCopies() const;
  // Every source file (shortened) with the lines that have code.
  const std::map<std::string, std::set<uint32_t>>& SourceLines() const;

  // Whether `te` was built from this ELF: its own TE conversion, rebased to where `te` is
  // linked, gives the same bytes. Source lines of any other image would be wrong.
  bool Describes(const image::TeImage& te) const;

 private:
  struct Impl;
  explicit Symbols(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `te` is `linked` (the TE conversion of a module's ELF) rebased to where `te` is
// linked: the image was built from that ELF.
bool BuiltFrom(const image::TeImage& te, const image::TeImage& linked);

// The module's ELF for an image path: `elfOption` when given, else NAME.elf beside the image
// (IMAGE's own stem, then `moduleName`, for a volume or PEIM file). nullopt when neither exists.
std::optional<std::string> FindModuleElf(const std::string& imagePath,
                                         const std::string& moduleName,
                                         const std::optional<std::string>& elfOption);

}  // namespace emu
