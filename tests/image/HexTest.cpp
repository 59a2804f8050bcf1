// Reading hex bytes back: the one reader behind scenario data, fwpack's --hex and the debugger's
// packets.
#include <gtest/gtest.h>

#include <optional>

#include "image/Hex.h"

namespace {

TEST(ParseHexBytes, ReadsPairsOfEitherCaseAndNamesTheFault) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
    bool oddLength;
    std::optional<size_t> badDigit;
  };
  const Case cases[] = {
      {"", {}, false, std::nullopt},
      {"00ff7F9a", {0x00, 0xFF, 0x7F, 0x9A}, false, std::nullopt},
      {"abc", {}, true, std::nullopt},
      {"0g1", {}, true, std::nullopt},  // the length is looked at first
      {"00g0", {}, false, 2},
      {"000g", {}, false, 3},
      {"0x12", {}, false, 1},  // no prefix
      {"12 34", {}, true, std::nullopt},
      {"12 3", {}, false, 2},  // no separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const image::ParsedHexBytes parsed = image::ParseHexBytes(c.text);
    EXPECT_EQ(parsed.bytes, c.bytes);
    EXPECT_EQ(parsed.oddLength, c.oddLength);
    EXPECT_EQ(parsed.badDigit, c.badDigit);
    EXPECT_EQ(parsed.ok(), !c.oddLength && !c.badDigit);
  }
}

TEST(ParseHexBytes, ReadsBackWhatHexBytesWrites) {
  std::vector<uint8_t> every(256);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(image::ParseHexBytes(image::HexBytes(every)).bytes, every);
}

}  // namespace
