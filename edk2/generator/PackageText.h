// The text of the EDK2 package's files: the consumer's C header written from record
// descriptions, and the package's templates filled in with {{NAME}} values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/Guid.h"

namespace edk2package {

enum class FieldKind { Value, Array, Pointer };

// One field of a record's field list.
struct Field {
  uint32_t offset;
  std::string type;  // UINT8, UINT16 or UINT32 (a pointer: UINT32)
  std::string name;
  uint32_t count;  // entries of an array; 1 otherwise
  FieldKind kind;
};

// One packed record: its name in the record tables, its C type name, its size and fields.
struct Record {
  std::string name;      // "PlatformBlock"
  std::string typeName;  // "MEMORY_INIT_POLICY_PLATFORM_BLOCK"
  uint32_t size;
  std::vector<Field> fields;
  std::string pointedToBy;  // the header's pointer field that holds its address, if any
};

// The bytes of a variable that a reader takes, in offset order (kind Value or Array, type
// UINT8), and the variable's size: its layout for the code that writes it.
struct VariableLayout {
  std::string name;      // "Setup"
  std::string typeName;  // "MEMORY_INIT_POLICY_SETUP_VARIABLE"
  uint32_t size;
  std::vector<Field> fields;
};

// The C text of the records for an EDK2 header: each record as a packed typedef struct with
// one member per field (its offset in a comment, a pointer's target named), its field list
// as a macro TYPENAME_FIELDS(FIELD, ARRAY, POINTER) for code that visits every field, and a
// STATIC_ASSERT of its size and of every field's offset.
std::string RecordsText(const std::vector<Record>& records);

// The C text of the layout: one packed typedef struct of layout.size bytes with a member for
// each field (its offset in decimal and hex in a comment) and ReservedNNN byte arrays over the
// gaps between them (NNN the gap's decimal offset), then a STATIC_ASSERT of the size and of
// every field's offset. Throws image::FormatError when a field overlaps the one before it or
// ends beyond the size.
std::string VariableLayoutText(const VariableLayout& layout);

// The name of an upper-case constant in EDK2's CamelCase: MEMORY_OPTION_277 -> MemoryOption277.
std::string CamelCase(const std::string& constantName);

// A source's path inside the package's source folder: source (relative to the folder the
// sources come from) made plain ("a/./b.cpp" -> "a/b.cpp"). Throws image::FormatError for an
// absolute path or one that leaves the folder ("../x.cpp").
std::string PackagedSourcePath(const std::string& source);

// The C initializer of an EDK2 GUID: { 0x150CE416, 0xEE63, 0x46B6, { 0x8B, ... } }.
std::string GuidInitializer(const image::Guid& guid);

// The template with every {{NAME}} replaced by values[NAME]. Throws image::FormatError naming
// the first {{NAME}} that has no value, or a value never used (a template out of step).
std::string FillTemplate(const std::string& text, const std::map<std::string, std::string>& values);

}  // namespace edk2package
