// The records of module/policy/PolicyRecords.h, expanded from its field lists: each field's
// offset, type and name as the module's packed structs have them.
#include "PolicyRecordList.h"

#include "module/inputs/SetupLayout.h"
#include "module/policy/PolicyRecords.h"

namespace edk2package {

namespace {

#define PACKAGE_FIELD(Offset, Type, Name) Field{Offset, #Type, #Name, 1, FieldKind::Value},
#define PACKAGE_ARRAY(Offset, Type, Name, Count) \
  Field{Offset, #Type, #Name, Count, FieldKind::Array},
#define PACKAGE_POINTER(Offset, Name) Field{Offset, "UINT32", #Name, 1, FieldKind::Pointer},
#define PACKAGE_FIELDS(Fields) \
  std::vector<Field> { Fields(PACKAGE_FIELD, PACKAGE_ARRAY, PACKAGE_POINTER) }

#define SETUP_BYTE(Offset, Name) Field{Offset, "UINT8", CamelCase(#Name), 1, FieldKind::Value},
#define SETUP_BYTES(Offset, Name, Count) \
  Field{Offset, "UINT8", CamelCase(#Name), Count, FieldKind::Array},

}  // namespace

const std::vector<Record>& PolicyRecords() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The last string must equal the name of the header's pointer field, since PointerTarget
  // matches on it; the header has none.
  static const std::vector<Record> records = {
      {"PlatformBlock", "MEMORY_INIT_POLICY_PLATFORM_BLOCK", sizeof(PlatformBlock),
       PACKAGE_FIELDS(PLATFORM_BLOCK_FIELDS), "Platform"},
      {"ModeBlock", "MEMORY_INIT_POLICY_MODE_BLOCK", sizeof(ModeBlock),
       PACKAGE_FIELDS(MODE_BLOCK_FIELDS), "Mode"},
      {"MemoryBlock", "MEMORY_INIT_POLICY_MEMORY_BLOCK", sizeof(MemoryBlock),
       PACKAGE_FIELDS(MEMORY_BLOCK_FIELDS), "Memory"},
      {"ArrayBlock", "MEMORY_INIT_POLICY_ARRAY_BLOCK", sizeof(ArrayBlock),
       PACKAGE_FIELDS(ARRAY_BLOCK_FIELDS), "Array"},
      {"MemoryInitPolicyPpi", "MEMORY_INIT_POLICY_PPI", sizeof(MemoryInitPolicyPpi),
       PACKAGE_FIELDS(MEMORY_INIT_POLICY_PPI_FIELDS), ""},
  };
  return records;
}

const VariableLayout& SetupLayout() {
  static const VariableLayout layout = {
      "Setup", "MEMORY_INIT_POLICY_SETUP_VARIABLE", SETUP_DATA_SIZE,
      std::vector<Field>{SETUP_VARIABLE_FIELDS(SETUP_BYTE, SETUP_BYTES)}};
  return layout;
}

}  // namespace edk2package
