// Symbols and source lines through elfutils: libelf for the symbol table, libdw for the
// line table and the scopes (inlined functions) of an address.
#include "emu/debug/Symbols.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "image/Error.h"
#include "image/Te.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

// Loads a 32-bit ELF with DWARF and answers which function, source line and inlining call site an
// address belongs to. Load opens and checks the file, then fills sorted function ranges, line rows
// and inlined copies once; the lookups by name or address range search those tables, while Find
// goes back to libdw for the scopes of an address. The libelf and libdw handles therefore stay
// open as long as the Impl lives. ReadLines has to run before ReadInlinedCopies, because it works
// out the root folder that Shorten measures file names from.
struct FileCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};
struct DwarfCloser {
  void operator()(Dwarf* dwarf) const { dwarf_end(dwarf); }
};

// "ReadSetupVariable" from "_Z17ReadSetupVariable...": demangled, without namespaces of
// one file, parameter list or clone suffix.
std::string ShortName(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  // A symbol that is not a mangled C++ name makes the demangler report failure and is kept as it
  // stands.
  std::string name = status == 0 && demangled ? demangled : symbol;
  // The demangler allocates its result with malloc, so it is released with free; a null result is
  // harmless here.
  std::free(demangled);
  const std::string anonymous = "(anonymous namespace)::";
  // This has to come before the cut at the parenthesis: "(anonymous namespace)::Foo(int)" would
  // otherwise be cut at its first character and leave an empty name.
  for (size_t at; (at = name.find(anonymous)) != std::string::npos;)
    name.erase(at, anonymous.size());
  if (const size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
  // Catches suffixes on names that were not demangled: "helper.constprop.0" becomes "helper".
  if (const size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

// A function's name, from its abstract origin for inlined code.
std::string DieName(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  // A missing attribute passes through as null and ends as an empty string, which Find takes as
  // the cue to use the symbol table instead.
  const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attr));
  return name ? name : "";
}

// The subprogram and inlined-subroutine DIEs that cover an address, outermost first,
// found by descending through the DIEs that cover it.
std::vector<Dwarf_Die> FunctionChain(Dwarf_Die* cu, Dwarf_Addr address) {
  std::vector<Dwarf_Die> chain;
  Dwarf_Die parent = *cu;
  // Each round goes one level down, into the first child that covers the address, and the loop
  // ends at a level where no child does.
  for (bool descended = true; descended;) {
    descended = false;
    Dwarf_Die child;
    if (dwarf_child(&parent, &child) != 0) break;
    do {
      // Zero means not covered and a negative result an error; both move on to the next sibling,
      // since continue in a do-while still evaluates the condition.
      if (dwarf_haspc(&child, address) <= 0) continue;
      const int tag = dwarf_tag(&child);
      // Other covering DIEs, such as lexical blocks, are descended through but not recorded, so
      // neighbours in the chain are callee and caller.
      if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) chain.push_back(child);
      parent = child;
      descended = true;
      break;
    } while (dwarf_siblingof(&child, &child) == 0);
  }
  return chain;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw image::FormatError(path + ": " + why);
}

// Calls visit with the DIE of each compilation unit of the file.
template <typename Visit>
void ForEachUnit(Dwarf* dwarf, Visit visit) {
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  size_t headerSize = 0;
  // A nonzero result is either the end of the units or an error, and both end the walk quietly.
  while (dwarf_nextcu(dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    // The unit's DIE follows its header: a unit at 0x100 with an 11-byte header has it at 0x10b.
    if (dwarf_offdie(dwarf, offset + headerSize, &cu)) visit(cu);
    offset = next;
  }
}

}  // namespace

std::string SourceLocation::Text() const {
  if (!Known()) return function;
  std::string text = file + ":" + std::to_string(line);
  if (!function.empty()) text = function + " " + text;
  // Inlined code reads like "Inner module/a.cpp:12 in Outer module/b.cpp:40"; with no call file
  // known it ends after the caller's name.
  if (!caller.empty())
    text +=
        " in " + caller + (callFile.empty() ? "" : " " + callFile + ":" + std::to_string(callLine));
  return text;
}

struct Symbols::Impl {
  std::string path;
  // Members are destroyed in reverse order, so the DWARF handle ends before the ELF handle it was
  // made from, and the descriptor closes last. Keep these three in this order.
  std::unique_ptr<int, FileCloser> fd;
  std::unique_ptr<Elf, ElfCloser> elf;
  std::unique_ptr<Dwarf, DwarfCloser> dwarf;
  uint32_t entry = 0;
  fs::path root;  // shortened names are relative to it
  std::vector<FunctionRange> functions;
  std::vector<LineRow> lines;
  std::map<std::string, std::set<uint32_t>> sourceLines;
  // Parents are indices into this vector, so it must not be sorted or have elements removed after
  // it is built.
  std::vector<InlinedCopy> inlinedCopies;

  std::string Shorten(const char* file) const {
    // Works on the text of the path alone, without touching the disk. With root "/src",
    // "/src/module/../module/a.cpp" gives "module/a.cpp", and a file outside the root starts with
    // "..".
    return fs::path(file).lexically_normal().lexically_relative(root).generic_string();
  }
  void ReadFunctions();
  void ReadLines();
  void ReadInlinedCopies();
  void AddInlinedCopies(Dwarf_Die* parent, Dwarf_Files* files, size_t fileCount, int32_t copy);
};

void Symbols::Impl::ReadFunctions() {
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn));) {
    GElf_Shdr shdr;
    // The entry size check also keeps the division below from dividing by zero.
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) continue;
    const size_t count = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      // Symbols of size zero, undefined functions among them, cover no address and would make
      // empty ranges.
      if (!gelf_getsym(data, static_cast<int>(i), &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC ||
          sym.st_size == 0)
        continue;
      // For a symbol table, sh_link is the index of the section holding its names.
      const char* symbol = elf_strptr(elf.get(), shdr.sh_link, sym.st_name);
      if (!symbol) continue;
      const auto low = static_cast<uint32_t>(sym.st_value);
      functions.push_back(
          {ShortName(symbol), symbol, low, low + static_cast<uint32_t>(sym.st_size)});
    }
  }
  // FunctionAt's binary search depends on this order.
  std::sort(functions.begin(), functions.end(),
            [](const FunctionRange& a, const FunctionRange& b) { return a.low < b.low; });
}

void Symbols::Impl::ReadLines() {
  // The file pointers belong to libdw and are used here just while the DWARF handle is open; the
  // rows kept afterwards hold strings of their own.
  struct Raw {
    uint32_t address;
    const char* file;
    uint32_t line;
    bool statement;
    bool endSequence;
  };
  std::vector<Raw> raw;
  ForEachUnit(dwarf.get(), [&raw](Dwarf_Die& cu) {
    Dwarf_Lines* table = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(&cu, &table, &count) == 0) {
      for (size_t i = 0; i < count; ++i) {
        Dwarf_Line* row = dwarf_onesrcline(table, i);
        Dwarf_Addr address = 0;
        int line = 0;
        bool statement = false;
        bool end = false;
        const char* file = row ? dwarf_linesrc(row, nullptr, nullptr) : nullptr;
        // A row is dropped unless its file, address and line can all be read; the two flags read
        // next merely stay false on failure.
        if (!file || dwarf_lineaddr(row, &address) != 0 || dwarf_lineno(row, &line) != 0) continue;
        dwarf_linebeginstatement(row, &statement);
        dwarf_lineendsequence(row, &end);
        raw.push_back(
            {static_cast<uint32_t>(address), file, static_cast<uint32_t>(line), statement, end});
      }
    }
  });
  // Stopping here also guarantees at least one file below, so the common folder has a value when
  // it is dereferenced.
  if (raw.empty()) Refuse(path, "no DWARF line table (link the module with debug information)");

  // The shortened names are relative to the parent of the folder all sources share, so
  // that "/src/module/policy/Policy.cpp" reads "module/policy/Policy.cpp". libdw gives each
  // file's name once, so the rows' names are worked on per file, not per row.
  std::map<const char*, std::string> shortened;
  // Keys are compared as pointers, not text, so one name held at two addresses makes two entries
  // that shorten to the same string.
  for (const Raw& r : raw) shortened.emplace(r.file, std::string());
  std::optional<fs::path> common;
  for (const auto& [file, unused] : shortened) {
    const fs::path dir = fs::path(file).lexically_normal().parent_path();
    if (!common) {
      common = dir;
      continue;
    }
    // The prefix is compared by whole path components: "/src/module/policy" and
    // "/src/module/board" share "/src/module", while "/src/mod" and "/src/module" share just
    // "/src".
    fs::path shared;
    for (auto a = common->begin(), b = dir.begin();
         a != common->end() && b != dir.end() && *a == *b; ++a, ++b)
      shared /= *a;
    common = shared;
  }
  // Steps up one folder, from "/src/module" to "/src", so that shortened names keep the module's
  // folder. A common path that is empty or a bare "/" has no folder to drop and is kept.
  root = common->has_relative_path() ? common->parent_path() : *common;

  for (auto& [file, name] : shortened) name = Shorten(file);
  lines.reserve(raw.size());
  for (const Raw& r : raw) {
    lines.push_back({r.address, shortened[r.file], r.line, r.statement, r.endSequence});
    // An end-of-sequence row marks the address past the code, so its line must not count as one
    // that has code.
    if (!r.endSequence) sourceLines[lines.back().file].insert(r.line);
  }
  // Stability matters where one run of code ends at the address at which another begins, as both
  // rows carry that address.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LineRow& a, const LineRow& b) { return a.address < b.address; });
}

// The inlined copies among the children of `parent` and below, `copy` the one they lie in.
void Symbols::Impl::AddInlinedCopies(Dwarf_Die* parent, Dwarf_Files* files, size_t fileCount,
                                     int32_t copy) {
  Dwarf_Die child;
  if (dwarf_child(parent, &child) != 0) return;
  do {
    // Starts again from the enclosing copy for every sibling, so that one inlined copy does not
    // become the parent of the next.
    int32_t inner = copy;
    if (dwarf_tag(&child) == DW_TAG_inlined_subroutine) {
      InlinedCopy found;
      found.parent = copy;
      Dwarf_Addr base = 0, low = 0, high = 0;
      // The returned offset resumes the iteration; zero ends it and a negative value is an error
      // that ends it too. Empty ranges are left out.
      for (ptrdiff_t at = 0; (at = dwarf_ranges(&child, at, &base, &low, &high)) > 0;)
        if (high > low)
          found.ranges.push_back({static_cast<uint32_t>(low), static_cast<uint32_t>(high)});
      Dwarf_Attribute attr;
      Dwarf_Word file = 0, line = 0;
      Dwarf_Addr entry = 0;
      const char* path = nullptr;
      // A missing attribute fails the read and leaves the path null, as does a file index beyond
      // the unit's table.
      if (dwarf_formudata(dwarf_attr(&child, DW_AT_call_file, &attr), &file) == 0 &&
          dwarf_formudata(dwarf_attr(&child, DW_AT_call_line, &attr), &line) == 0 &&
          file < fileCount)
        path = dwarf_filesrc(files, file, nullptr, nullptr);
      // A copy without code or a known call site is not recorded; copies nested in it then attach
      // to the nearest recorded copy around it, because inner is unchanged.
      if (!found.ranges.empty() && path) {
        // Its entry as DW_AT_entry_pc or DW_AT_low_pc gives it; a copy of several ranges with
        // neither is taken to be entered at its lowest address.
        std::sort(found.ranges.begin(), found.ranges.end());
        found.entry = dwarf_entrypc(&child, &entry) == 0 ? static_cast<uint32_t>(entry)
                                                         : found.ranges.front().first;
        found.callFile = Shorten(path);
        found.callLine = static_cast<uint32_t>(line);
        // The index is taken before the push and the children are visited after it, so a parent's
        // index is always lower than its children's.
        inner = static_cast<int32_t>(inlinedCopies.size());
        inlinedCopies.push_back(std::move(found));
      }
    }
    // Descends into every kind of DIE, as inlined copies also sit inside functions, lexical blocks
    // and one another.
    AddInlinedCopies(&child, files, fileCount, inner);
  } while (dwarf_siblingof(&child, &child) == 0);
}

void Symbols::Impl::ReadInlinedCopies() {
  ForEachUnit(dwarf.get(), [this](Dwarf_Die& cu) {
    Dwarf_Files* files = nullptr;
    size_t fileCount = 0;
    if (dwarf_getsrcfiles(&cu, &files, &fileCount) == 0)
      AddInlinedCopies(&cu, files, fileCount, -1);
  });
}

Symbols::Symbols(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Symbols::Symbols(Symbols&&) noexcept = default;
Symbols& Symbols::operator=(Symbols&&) noexcept = default;
// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
Symbols::~Symbols() = default;

Symbols Symbols::Load(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // O_NONBLOCK: a FIFO is refused below instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) Refuse(path, "cannot open the module's ELF");
  // From here on the Impl owns the descriptor, so each refusal below closes it while unwinding.
  impl->fd.reset(new int(fd));
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the file checked is the one that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    Refuse(path, "not a regular file; give the ELF");
  if (static_cast<uint64_t>(st.st_size) > image::kMaxInputFileBytes)
    Refuse(path,
           "larger than the " + std::to_string(image::kMaxInputFileBytes) + " bytes read here");
  // libelf requires this call before elf_begin. A failure lies with the library and not the input,
  // hence the different exception type.
  if (elf_version(EV_CURRENT) == EV_NONE) throw image::InternalError("libelf: no usable version");
  impl->elf.reset(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
  GElf_Ehdr ehdr;
  if (!impl->elf || elf_kind(impl->elf.get()) != ELF_K_ELF ||
      gelf_getclass(impl->elf.get()) != ELFCLASS32 || !gelf_getehdr(impl->elf.get(), &ehdr))
    Refuse(path, "not an ELF32 file");
  impl->entry = static_cast<uint32_t>(ehdr.e_entry);
  impl->dwarf.reset(dwarf_begin_elf(impl->elf.get(), DWARF_C_READ, nullptr));
  if (!impl->dwarf)
    Refuse(path, std::string("no DWARF debug information (") + dwarf_errmsg(-1) + ")");
  impl->ReadFunctions();
  impl->ReadLines();
  impl->ReadInlinedCopies();
  return Symbols(std::move(impl));
}

const std::string& Symbols::Path() const { return impl_->path; }
std::string Symbols::SourceRoot() const { return impl_->root.string(); }
uint32_t Symbols::Entry() const { return impl_->entry; }
const std::vector<FunctionRange>& Symbols::Functions() const { return impl_->functions; }
const std::vector<LineRow>& Symbols::Lines() const { return impl_->lines; }
const std::vector<InlinedCopy>& Symbols::InlinedCopies() const { return impl_->inlinedCopies; }
const std::map<std::string, std::set<uint32_t>>& Symbols::SourceLines() const {
  return impl_->sourceLines;
}

bool BuiltFrom(const image::TeImage& te, const image::TeImage& linked) {
  // The image is moved to the conversion's address before comparing, so a different load address
  // alone does not make them differ. Comparing sizes first avoids rebasing when they cannot match.
  return te.Size() == linked.Size() && te.Rebased(linked.LinkedAddress()).Bytes() == linked.Bytes();
}

bool Symbols::Describes(const image::TeImage& te) const {
  try {
    // Reads the ELF again through its path on each call, as the conversion needs the file's bytes
    // and not the open handles.
    return BuiltFrom(te, image::TeImage::Parse(image::ElfToTe(image::ReadFile(impl_->path))));
  } catch (const image::FormatError&) {
    return false;  // an ELF that is no module image describes none
  }
}

const FunctionRange* Symbols::FunctionAt(uint32_t address) const {
  const auto& all = impl_->functions;
  // Finds the first function starting after the address; the one before it is the candidate. With
  // [0x100, 0x120) and [0x140, 0x180), 0x130 steps back to the first and fails its high bound,
  // while 0x140 gives the second.
  auto it = std::upper_bound(all.begin(), all.end(), address,
                             [](uint32_t a, const FunctionRange& f) { return a < f.low; });
  if (it == all.begin()) return nullptr;
  --it;
  return address < it->high ? &*it : nullptr;
}

const FunctionRange* Symbols::Function(const std::string& name) const {
  // Scans in address order, so the lowest match wins when several functions share a short name.
  // The pointer refers into the Impl and stays good when the Symbols object is moved.
  for (const FunctionRange& f : impl_->functions)
    if (f.name == name || f.symbol == name) return &f;
  return nullptr;
}

SourceLocation Symbols::Find(uint32_t address) const {
  SourceLocation where;
  Dwarf_Die cu;
  // When no unit covers the address, the file stays empty and the symbol table below can still
  // supply a function name.
  if (dwarf_addrdie(impl_->dwarf.get(), address, &cu)) {
    if (Dwarf_Line* row = dwarf_getsrc_die(&cu, address)) {
      int line = 0;
      const char* file = dwarf_linesrc(row, nullptr, nullptr);
      if (file && dwarf_lineno(row, &line) == 0) {
        where.file = impl_->Shorten(file);
        where.line = static_cast<uint32_t>(line);
      }
    }
    // The functions whose code this is, from the outermost in: the last one is the code's
    // own function, the one before it the function it was inlined into.
    const std::vector<Dwarf_Die> chain = FunctionChain(&cu, address);
    if (!chain.empty()) {
      Dwarf_Die innermost = chain.back();
      where.function = DieName(&innermost);
      // The tag matters as well as the length: a subprogram nested in another has a chain of two
      // but was not inlined and has no call site.
      if (chain.size() > 1 && dwarf_tag(&innermost) == DW_TAG_inlined_subroutine) {
        Dwarf_Die caller = chain[chain.size() - 2];
        where.caller = DieName(&caller);
        Dwarf_Attribute attr;
        Dwarf_Word file = 0;
        Dwarf_Word line = 0;
        Dwarf_Files* files = nullptr;
        size_t fileCount = 0;
        // The call file is an index into this unit's own file table. If any step fails, the
        // caller's name is still reported, without a place.
        if (dwarf_formudata(dwarf_attr(&innermost, DW_AT_call_file, &attr), &file) == 0 &&
            dwarf_formudata(dwarf_attr(&innermost, DW_AT_call_line, &attr), &line) == 0 &&
            dwarf_getsrcfiles(&cu, &files, &fileCount) == 0 && file < fileCount)
          if (const char* path = dwarf_filesrc(files, file, nullptr, nullptr)) {
            where.callFile = impl_->Shorten(path);
            where.callLine = static_cast<uint32_t>(line);
          }
      }
    }
  }
  // Covers code that has a symbol but no named DIE.
  if (where.function.empty())
    if (const FunctionRange* f = FunctionAt(address)) where.function = f->name;
  return where;
}

std::optional<std::string> FindModuleElf(const std::string& imagePath,
                                         const std::string& moduleName,
                                         const std::optional<std::string>& elfOption) {
  // Returned as given, without looking whether the file exists.
  if (elfOption) return elfOption;
  const fs::path image(imagePath);
  // For image "out/board.fv" and module "Policy" this tries "out/board.elf" and then
  // "out/Policy.elf".
  for (const std::string& stem : {image.stem().string(), moduleName}) {
    if (stem.empty()) continue;
    const fs::path candidate = image.parent_path() / (stem + ".elf");
    // The overload with an error code does not throw for a candidate that cannot be examined; it
    // counts as absent and the next name is tried.
    std::error_code ignored;
    if (fs::is_regular_file(candidate, ignored)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace emu
