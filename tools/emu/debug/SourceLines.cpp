// Source lines for a report, found at each pc's link-time address.
#include "emu/debug/SourceLines.h"

#include <string>
#include <unordered_map>

namespace emu {

void AttachSourceLines(Report& r, const Symbols& symbols, uint32_t runEntry) {
  const uint32_t offset = symbols.SymbolOffset(runEntry);
  // A trace of up to a million events comes from a few hundred instructions: each is looked up
  // once.
  std::unordered_map<uint32_t, std::string> known;
  auto where = [&](uint32_t pc) -> const std::string& {
    auto [at, added] = known.try_emplace(pc);
    if (added) at->second = symbols.Find(Symbols::LinkAddress(pc, offset)).Text();
    return at->second;
  };
  for (Event& e : r.trace)
    if (e.pc) e.where = where(e.pc);
  r.violationWhere.clear();
  for (uint32_t pc : r.violationPcs) r.violationWhere.push_back(pc ? where(pc) : "");
}

}  // namespace emu
