// Reading the report UEFIExtract (Debian's uefitool-cli) writes next to an image it parses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// One line of the report: type | subtype | base | size | CRC32 | name [| text].
struct UefiExtractRow {
  std::string type, subtype;
  uint32_t base = 0;  // 0 for entries inside compressed data, which the report gives as N/A
  uint32_t size = 0;
  std::string name;  // without the dashes in front; any text after it joined with " | "
  size_t depth = 0;  // the dashes before the name: how deep in the tree the entry lies
};

std::vector<UefiExtractRow> ReadUefiExtractReport(const std::filesystem::path& path);

// The whole file as text; trimming spaces at both ends.
std::string ReadText(const std::filesystem::path& path);
std::string Trim(const std::string& s);

}  // namespace testsupport
