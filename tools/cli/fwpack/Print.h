// What several fwpack commands print alike: a firmware file's layout, the damage accepted and
// the notes of an edit, the compressed sections written anew, a variable store's summary line and a
// variable's line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/Ffs.h"
#include "image/Insert.h"
#include "image/VariableStore.h"

namespace fwpack {

// Prints the file's name, type, size and alignment, then one line per section; with the flash
// address of bytes[0], also where a TE header lies.
void PrintFile(const std::vector<uint8_t>& bytes, const image::FfsFile& file,
               std::optional<uint32_t> base);

// "at 0xFFFF0048 (offset 0x00048) ", then PrintFile: a file of the volume whose first byte
// lies at flash address base.
void PrintFileInVolume(const std::vector<uint8_t>& volume, const image::FfsFile& file,
                       uint32_t base);

// What an editing command calls with each damage --accept-damage accepted: prints
// "fwpack COMMAND: warning: INPUT: DAMAGE (accepted)" on the standard error.
std::function<void(const std::string&)> WarnAccepted(const char* command, const std::string& input);

// One line per note on the standard error: "fwpack COMMAND: note: INPUT: NOTE".
void PrintNotes(const char* command, const std::string& input,
                const std::vector<std::string>& notes);

// One line per compressed section written anew: where, old and new size, its settings.
void PrintRecompressed(const std::vector<image::Recompression>& recompressed);

// "variable store 0x48-0x40000 (volume at 0x0): authenticated records, 0x3FF9C bytes free".
void PrintStore(const image::VariableStore& store);

// One line per variable: name, GUID, attributes, data size in bytes.
void PrintVariable(const image::StoredVariable& variable);

}  // namespace fwpack
