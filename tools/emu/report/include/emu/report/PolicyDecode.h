// Field tables of the installed policy's records, built from the shared packed record
// declarations, and the reading of those records back from guest memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emu/report/Report.h"

namespace emu {

enum class FieldKind { Integer, Bytes, Pointer };

struct Field {
  const char* name;
  uint32_t offset;
  uint32_t size;
  FieldKind kind;
  const char* unit = nullptr;  // the unit of an integer field that has one ("MT/s")
};

struct RecordLayout {
  const char* key;   // the report's name for the record ("platform")
  const char* type;  // the record's type name ("PlatformBlock")
  uint32_t size;
  std::vector<Field> fields;  // in offset order
};

const RecordLayout& DescriptorLayout();
const RecordLayout& HeaderLayout();
const RecordLayout& PlatformLayout();
const RecordLayout& ModeLayout();
const RecordLayout& MemoryLayout();
const RecordLayout& ArrayLayout();
// Every record with a field table, in report order.
const std::vector<const RecordLayout*>& AllLayouts();

// A field's value as the readable report shows it: "0x0640 (1600 MT/s)", "30 32 34 36",
// "-> 0xFEE00018".
std::string FieldValueText(const Field& f, const uint8_t* at);
// An integer field's value in its unit ("1600 MT/s"), or "" for a field without one.
std::string FieldUnitText(const Field& f, const uint8_t* at);

// What the record reader needs of the guest: bytes of readable memory, and the size of
// the pool block that starts at an address.
struct GuestView {
  std::function<std::optional<std::vector<uint8_t>>(uint32_t address, uint32_t length)> read;
  std::function<std::optional<uint32_t>(uint32_t address)> poolBlock;
};

// Fills the report's records, header_address and descriptor_guid by following the
// descriptor passed to InstallPpi: its Ppi is the header, and the header's pointers lead
// to the blocks and the S3 buffer, each taken only when it starts a pool block.
void ReadPolicyRecords(uint32_t descriptor, const GuestView& guest, Report& report);

}  // namespace emu
