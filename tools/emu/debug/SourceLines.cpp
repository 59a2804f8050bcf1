// Source lines for a report, found at each pc's link-time address.
#include "emu/debug/SourceLines.h"

namespace emu {

void AttachSourceLines(Report& r, const Symbols& symbols, uint32_t runEntry) {
  const uint32_t offset = symbols.SymbolOffset(runEntry);
  auto where = [&](uint32_t pc) { return symbols.Find(Symbols::LinkAddress(pc, offset)).Text(); };
  for (Event& e : r.trace)
    if (e.pc) e.where = where(e.pc);
  r.violationWhere.clear();
  for (uint32_t pc : r.violationPcs) r.violationWhere.push_back(pc ? where(pc) : "");
}

}  // namespace emu
