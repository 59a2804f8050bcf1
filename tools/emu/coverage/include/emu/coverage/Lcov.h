// lcov tracefiles: the records of each source file (line counts, branch counts, functions),
// read, merged and written in the text form genhtml and lcov read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace emu::lcov {

struct SourceRecord {
  std::map<uint32_t, uint64_t> lines;  // DA: line -> times executed
  // BRDA: (line, block, branch) -> times taken; nullopt ('-') when its code never ran.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::optional<uint64_t>> branches;
  std::map<std::string, uint32_t> functions;     // FN: name -> first line
  std::map<std::string, uint64_t> functionHits;  // FNDA: name -> calls
};

// Source path -> its record.
using Tracefile = std::map<std::string, SourceRecord>;

// Reads a tracefile; throws image::FormatError naming the line that is not lcov syntax.
Tracefile Parse(std::string_view text);
// Writes one record per source with its summary lines (FNF/FNH, BRF/BRH, LF/LH).
std::string Format(const Tracefile& trace);
// Adds every count of `from` to `into`.
void Merge(Tracefile& into, const Tracefile& from);

// Merges `trace` into the tracefile at `path` (created when absent) under an exclusive
// lock on it, so that processes writing the same file at once all add up. Throws
// image::FormatError when the file exists but is no tracefile, or cannot be written.
void MergeIntoFile(const std::string& path, const Tracefile& trace);

}  // namespace emu::lcov
