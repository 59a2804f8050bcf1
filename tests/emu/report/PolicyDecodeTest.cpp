// The readable report's field tables must cover their records byte for byte.
#include <gtest/gtest.h>

#include "emu/report/PolicyDecode.h"

namespace {

TEST(PolicyDecode, EveryFieldTableTilesItsRecord) {
  for (const emu::RecordLayout* layout : emu::AllLayouts()) {
    SCOPED_TRACE(layout->type);
    uint32_t next = 0;
    for (const emu::Field& f : layout->fields) {
      EXPECT_EQ(f.offset, next) << f.name << " leaves a gap or overlaps the field before it";
      next = f.offset + f.size;
    }
    EXPECT_EQ(next, layout->size);
  }
}

}  // namespace
