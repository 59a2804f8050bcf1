// Telling an input file's kind (ELF, PE32, TE, firmware volume, FFS file) by its first records, and
// reading an input that must be of one kind, refused with the step that makes one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image {

enum class FileKind { kElf, kPe32, kTe, kVolume, kFfsFile, kUnknown };

// The kind bytes are: an ELF or TE magic at 0, an MS-DOS header whose PE header has the PE
// signature, a volume signature where a volume header has it, one FFS file (a file header whose
// size is the input's length, its checksums right or not), or none of these.
FileKind KindOf(const std::vector<uint8_t>& bytes);

// "an ELF file", "a PE32 image", "a TE image", "a firmware volume", "an FFS file", or "a file of no
// kind known here".
const char* KindName(FileKind kind);

// Reads path (as ReadFile does); throws FormatError "PATH: the file is empty" for an empty one.
std::vector<uint8_t> ReadNonEmptyFile(const std::string& path);

// Reads path as ReadNonEmptyFile does, refused when it is recognisably of another kind than
// wanted, naming both kinds and how to make the wanted one (or, wanting an ELF file, when it
// is of no known kind).
std::vector<uint8_t> ReadFileOfKind(const std::string& path, FileKind wanted);

}  // namespace image
