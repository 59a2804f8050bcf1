#include "UefiExtractReport.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::vector<UefiExtractRow> ReadUefiExtractReport(const std::filesystem::path& path) {
  std::vector<UefiExtractRow> rows;
  std::istringstream lines(ReadText(path));
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '|');) fields.push_back(Trim(field));
    if (fields.size() < 6) continue;
    const size_t dashes = std::min(fields[5].find_first_not_of('-'), fields[5].size());
    UefiExtractRow row{fields[0],
                       fields[1],
                       static_cast<uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 16)),
                       static_cast<uint32_t>(std::strtoul(fields[3].c_str(), nullptr, 16)),
                       Trim(fields[5].substr(dashes)),
                       dashes};
    for (size_t i = 6; i < fields.size(); ++i) row.name += " | " + fields[i];
    rows.push_back(row);
  }
  return rows;
}

}  // namespace testsupport
