// The report's lookups: records by key, little-endian values, the board window's last writes
// and the exit status a boot gives.
#include "emu/report/Report.h"

namespace emu {

const std::optional<Record>* RecordByKey(const Records& records, const std::string& key) {
  if (key == "descriptor") return &records.descriptor;
  if (key == "header") return &records.header;
  if (key == "platform") return &records.platform;
  if (key == "mode") return &records.mode;
  if (key == "memory") return &records.memory;
  if (key == "array") return &records.array;
  if (key == "s3_buffer") return &records.s3Buffer;
  return nullptr;
}

uint64_t LittleEndian(const uint8_t* at, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) value = value << 8 | at[i];
  return value;
}

std::optional<uint8_t> BoardWindowWrite(const Report& r, uint8_t offset) {
  std::optional<uint8_t> value;
  for (const BoardWrite& w : r.boardWindowWrites)
    if (w.offset == offset) value = w.value;
  return value;
}

int ExitStatus(const Report& r) { return r.status && r.violations.empty() ? 0 : 1; }

}  // namespace emu
