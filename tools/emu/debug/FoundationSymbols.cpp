// The foundation's symbol file: DWARF written by hand for the return stub, in an ELF made by
// elfutils' libelf.
#include "emu/debug/FoundationSymbols.h"

#include <dwarf.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "emu/board/MemoryMap.h"
#include "image/Error.h"

namespace emu {
namespace {

// Each code ties an abbreviation's definition to the entries that use it: DebugInfo starts an
// entry with the same number Abbreviations gave its layout. Zero is not available as a code, since
// it ends a sibling list or the table.
constexpr uint8_t kAbbrevUnit = 1, kAbbrevStub = 2, kAbbrevCallSite = 3, kAbbrevCallee = 4;
constexpr uint8_t kRegisterEsp = 4, kRegisterEip = 8;  // DWARF's IA-32 register numbers
// The stub's function covers the byte before it too: gdb looks up a caller's function at
// the return address minus one.
constexpr uint32_t kStubLow = kReturnStub - 1;
// Two bytes, the one before kReturnStub and the one at it, so the range ends just before
// kReturnStub + 1.
constexpr uint32_t kStubSize = 2;

// A growing little-endian buffer. The appending calls return the buffer so that a record can be
// written as one chain in field order; SetU32 fills in lengths and offsets known only later.
class Bytes {
 public:
  Bytes& U8(uint8_t v) { return Put(v, 1); }
  Bytes& U16(uint16_t v) { return Put(v, 2); }
  Bytes& U32(uint32_t v) { return Put(v, 4); }
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  // The loop tests at its end so that 0 still takes one byte.
  Bytes& Uleb(uint32_t v) {
    do {
      const uint8_t low = v & 0x7F;
      v >>= 7;
      bytes_.push_back(v ? low | 0x80 : low);
    } while (v);
    return *this;
  }
  Bytes& String(const char* s) {
    // The test comes after the push, so the terminating zero is written too.
    do bytes_.push_back(static_cast<uint8_t>(*s));
    while (*s++);
    return *this;
  }
  // Pads by the size of the whole buffer, which aligns a record only if the record itself starts
  // at a multiple of `to`.
  Bytes& Align(size_t to, uint8_t fill) {
    while (bytes_.size() % to) bytes_.push_back(fill);
    return *this;
  }
  // Overwrites four bytes that must already be there; callers reserve them with U32(0).
  void SetU32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  size_t Size() const { return bytes_.size(); }
  std::vector<uint8_t>& Data() { return bytes_; }

 private:
  Bytes& Put(uint32_t v, int size) {
    for (int i = 0; i < size; i++) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// One abbreviation: code, tag, children, then (attribute, form) pairs.
void Abbreviation(Bytes& out, uint8_t code, uint16_t tag, bool children,
                  std::initializer_list<std::pair<uint16_t, uint8_t>> attributes) {
  out.Uleb(code).Uleb(tag).U8(children ? DW_CHILDREN_yes : DW_CHILDREN_no);
  for (const auto& [attribute, form] : attributes) out.Uleb(attribute).Uleb(form);
  out.U8(0).U8(0);
}

// The attribute order and forms here fix the byte layout DebugInfo has to write, so the two must
// change together. DW_FORM_flag_present takes no bytes in the entry, which is why the callee there
// is just its code and name.
Bytes Abbreviations() {
  Bytes out;
  Abbreviation(out, kAbbrevUnit, DW_TAG_compile_unit, true,
               {{DW_AT_name, DW_FORM_string},
                {DW_AT_language, DW_FORM_data1},
                {DW_AT_low_pc, DW_FORM_addr},
                {DW_AT_high_pc, DW_FORM_data4}});
  Abbreviation(
      out, kAbbrevStub, DW_TAG_subprogram, true,
      {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4}});
  Abbreviation(out, kAbbrevCallSite, DW_TAG_call_site, false,
               {{DW_AT_call_return_pc, DW_FORM_addr}, {DW_AT_call_origin, DW_FORM_ref4}});
  Abbreviation(out, kAbbrevCallee, DW_TAG_subprogram, false,
               {{DW_AT_name, DW_FORM_string},
                {DW_AT_external, DW_FORM_flag_present},
                {DW_AT_declaration, DW_FORM_flag_present}});
  out.U8(0);
  return out;
}

// A DWARF 5 unit: the stub's function with its call site, whose callee is the entry point
// (a declaration: gdb finds it by name in the module's symbols).
Bytes DebugInfo() {
  Bytes out;
  // The unit header: length (filled in last), version, unit type, address size and the offset of
  // the abbreviation table, 0 because .debug_abbrev holds just one.
  out.U32(0).U16(5).U8(DW_UT_compile).U8(4).U32(0);
  // DW_AT_high_pc in a constant form is a length from the low address, hence kStubSize rather than
  // an end address.
  out.U8(kAbbrevUnit).String("foundation").U8(DW_LANG_C99).U32(kStubLow).U32(kStubSize);
  out.U8(kAbbrevStub).String(kFoundationFrameName).U32(kStubLow).U32(kStubSize);
  // The reference sits after the call site's one-byte code and four-byte return address: with 60
  // bytes written so far, it is at 65.
  const size_t origin = out.Size() + 1 + 4;
  out.U8(kAbbrevCallSite).U32(kReturnStub).U32(0);
  // Ends the stub's children, making the callee a sibling of the stub instead of a child.
  out.U8(0);
  // DW_FORM_ref4 counts from the start of the unit, which is also the start of this buffer, so the
  // size is the callee's offset.
  out.SetU32(origin, static_cast<uint32_t>(out.Size()));
  out.U8(kAbbrevCallee).String("PeimEntryPoint");
  out.U8(0);
  // The length field does not count its own four bytes.
  out.SetU32(0, static_cast<uint32_t>(out.Size() - 4));
  return out;
}

// One CIE and the stub's FDE: the frame address is esp + 4 and the return address is
// undefined, so gdb unwinds no further.
Bytes DebugFrame() {
  Bytes out;
  out.U32(0).U32(0xFFFFFFFF).U8(1).String("").Uleb(1).U8(0x7C /* -4 */).U8(kRegisterEip);
  out.U8(DW_CFA_def_cfa).Uleb(kRegisterEsp).Uleb(4).U8(DW_CFA_undefined).Uleb(kRegisterEip);
  // The CIE has 18 bytes here; two no-ops bring it to 20, so its length field becomes 16 and the
  // FDE starts aligned.
  out.Align(4, DW_CFA_nop);
  out.SetU32(0, static_cast<uint32_t>(out.Size() - 4));
  const size_t fde = out.Size();
  // The second zero is the offset of the CIE in the section, which comes first. The FDE adds no
  // instructions of its own, so the CIE's rules hold for the whole range.
  out.U32(0).U32(0).U32(kStubLow).U32(kStubSize);
  out.SetU32(fde, static_cast<uint32_t>(out.Size() - fde - 4));
  return out;
}

// libelf keeps the pointer to the content instead of copying it, so `content` must neither grow
// nor be destroyed before elf_update has written the file. `name` is an offset into the section
// name table.
void AddSection(Elf* elf, size_t name, Bytes& content, uint32_t type) {
  Elf_Scn* section = elf_newscn(elf);
  Elf_Data* data = elf_newdata(section);
  data->d_buf = content.Data().data();
  data->d_size = content.Size();
  data->d_align = 1;
  data->d_type = ELF_T_BYTE;
  GElf_Shdr header;
  gelf_getshdr(section, &header);
  header.sh_name = name;
  header.sh_type = type;
  gelf_update_shdr(section, &header);
}

}  // namespace

void WriteFoundationSymbols(const std::string& path) {
  // libelf requires this call before elf_begin.
  elf_version(EV_CURRENT);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw image::FormatError(path + ": cannot be written");
  Elf* elf = elf_begin(fd, ELF_C_WRITE, nullptr);
  Elf32_Ehdr* header = elf32_newehdr(elf);
  header->e_ident[EI_DATA] = ELFDATA2LSB;
  header->e_type = ET_EXEC;
  header->e_machine = EM_386;
  header->e_version = EV_CURRENT;
  Bytes names;
  // Offset 0 is the empty name, so the real names start at 1: .debug_abbrev at 1, .debug_info at
  // 15, .debug_frame at 27 and .shstrtab at 40.
  names.U8(0);
  Bytes abbreviations = Abbreviations(), info = DebugInfo(), frame = DebugFrame();
  for (auto [name, content] :
       {std::pair{".debug_abbrev", &abbreviations}, std::pair{".debug_info", &info},
        std::pair{".debug_frame", &frame}}) {
    const size_t at = names.Size();
    names.String(name);
    AddSection(elf, at, *content, SHT_PROGBITS);
  }
  const size_t at = names.Size();
  // The table's own name goes in before AddSection takes the buffer's address; appending later
  // could move the buffer and would leave the recorded size short.
  names.String(".shstrtab");
  AddSection(elf, at, names, SHT_STRTAB);
  // Section 0 is the reserved null section, so the three debug sections are 1 to 3 and the name
  // table is 4. Adding a section before it changes this index.
  header->e_shstrndx = static_cast<Elf32_Half>(elf_ndxscn(elf_getscn(elf, 4)));
  // Also lays out the file, computing the section offsets and the header table; the buffers above
  // must still be alive here.
  const bool written = elf_update(elf, ELF_C_WRITE) >= 0;
  elf_end(elf);
  ::close(fd);
  if (!written) throw image::FormatError(path + ": cannot be written: " + elf_errmsg(-1));
}

void WriteFoundationFrameFilter(const std::string& path) {
  // The included file has to expand to string literals, as it is the array's initializer.
  static constexpr const char kFilter[] =
#include "FoundationFrames.inc"
      ;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The name is defined ahead of the filter text from the same constant that names the stub in
  // DebugInfo, so the two agree. It is written without escaping, so it must hold no quote or
  // backslash.
  out << "FOUNDATION_FRAME = \"" << kFoundationFrameName << "\"\n" << kFilter;
  // A failed open or write leaves the stream in a failed state, so this one check after flushing
  // covers both.
  if (!out.flush()) throw image::FormatError(path + ": cannot be written");
}

}  // namespace emu
