// lcov tracefiles read, merged and written; merged into a file under a lock.
#include "emu/coverage/Lcov.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "image/Error.h"
#include "image/Te.h"

namespace emu::lcov {
namespace {

// The comma-separated fields of a record's value; the last field takes the rest of the line
// (function names may hold commas).
std::vector<std::string_view> Fields(std::string_view value, size_t count) {
  // Splitting stops one field short of `count`, so commas in the last field survive: with count 2,
  // "12,f(int, int)" gives "12" and "f(int, int)". Too few commas give fewer fields, but there is
  // at least one, possibly empty, so callers may read f[0] before checking the size.
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    size_t comma = value.find(',');
    if (comma == std::string_view::npos) break;
    fields.push_back(value.substr(0, comma));
    value.remove_prefix(comma + 1);
  }
  fields.push_back(value);
  return fields;
}

// Accepts decimal text only when all of it is consumed. Empty text, trailing characters or a value
// too large for T give nullopt: 4294967296 is refused as a uint32_t line.
template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One line of a record into `record`; false when it is not lcov syntax.
bool ReadLine(std::string_view key, std::string_view value, SourceRecord& record) {
  if (key == "DA") {
    auto f = Fields(value, 3);  // line, count[, checksum]
    if (f.size() < 2) return false;
    auto line = Number<uint32_t>(f[0]);
    auto count = Number<uint64_t>(f[1]);
    if (!line || !count) return false;
    // Adding instead of assigning makes a line listed twice sum up; operator[] starts a new line
    // at 0.
    record.lines[*line] += *count;
    return true;
  }
  if (key == "BRDA") {
    auto f = Fields(value, 4);
    if (f.size() != 4) return false;
    auto line = Number<uint32_t>(f[0]);
    auto block = Number<uint32_t>(f[1]);
    auto branch = Number<uint32_t>(f[2]);
    std::optional<uint64_t> taken;
    if (f[3] != "-" && !(taken = Number<uint64_t>(f[3]))) return false;
    if (!line || !block || !branch) return false;
    // Naming the slot creates it as nullopt, so a branch seen only with '-' is still listed. '-'
    // then 3 gives 3, '-' then 0 gives 0, and two '-' stay '-'.
    auto& slot = record.branches[{*line, *block, *branch}];
    if (taken) slot = slot.value_or(0) + *taken;
    return true;
  }
  if (key == "FN") {
    auto f = Fields(value, 2);
    auto line = Number<uint32_t>(f[0]);
    if (f.size() != 2 || !line || f[1].empty()) return false;
    record.functions[std::string(f[1])] = *line;
    return true;
  }
  if (key == "FNDA") {
    auto f = Fields(value, 2);
    auto count = Number<uint64_t>(f[0]);
    if (f.size() != 2 || !count || f[1].empty()) return false;
    record.functionHits[std::string(f[1])] += *count;
    return true;
  }
  // Summaries are counted again when the file is written.
  return key == "FNF" || key == "FNH" || key == "BRF" || key == "BRH" || key == "LF" || key == "LH";
}

}  // namespace

Tracefile Parse(std::string_view text) {
  Tracefile trace;
  // The open record, null between records. The pointer stays valid while `trace` grows because
  // std::map does not move its elements.
  SourceRecord* record = nullptr;
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Blank lines are counted too, so the number in the error matches the line in the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    std::string_view key = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    bool good;
    if (key == "TN" && colon != std::string_view::npos) {
      good = record == nullptr;
    } else if (key == "SF" && colon != std::string_view::npos) {
      good = record == nullptr && !value.empty();
      // A source named again reopens its earlier record, and the new counts add to the old ones.
      if (good) record = &trace[std::string(value)];
    } else if (line == "end_of_record") {
      good = record != nullptr;
      record = nullptr;
    } else {
      good = record != nullptr && colon != std::string_view::npos && ReadLine(key, value, *record);
    }
    if (!good)
      throw image::FormatError("line " + std::to_string(number) +
                               " is not lcov tracefile syntax: " + std::string(line.substr(0, 80)));
  }
  // Catches a file cut off in the middle of a record.
  if (record) throw image::FormatError("the last record has no end_of_record");
  return trace;
}

std::string Format(const Tracefile& trace) {
  std::string text;
  auto add = [&text](const std::string& key, const std::string& value) {
    text += key + ":" + value + "\n";
  };
  for (const auto& [path, r] : trace) {
    add("TN", "");
    add("SF", path);
    // The map is ordered by name; sorting (line, name) pairs lists functions in source order, with
    // the name settling ties.
    std::vector<std::pair<uint32_t, std::string>> byLine;
    for (const auto& [name, line] : r.functions) byLine.push_back({line, name});
    std::sort(byLine.begin(), byLine.end());
    size_t functionsHit = 0;
    for (const auto& [line, name] : byLine) add("FN", std::to_string(line) + "," + name);
    for (const auto& [line, name] : byLine) {
      // A function without a hit entry is written with 0 calls. Hits whose name has no entry in
      // `functions` are not written.
      auto hits = r.functionHits.find(name);
      uint64_t count = hits == r.functionHits.end() ? 0 : hits->second;
      add("FNDA", std::to_string(count) + "," + name);
      functionsHit += count > 0;
    }
    add("FNF", std::to_string(byLine.size()));
    add("FNH", std::to_string(functionsHit));
    size_t branchesHit = 0;
    for (const auto& [key, taken] : r.branches) {
      auto [line, block, branch] = key;
      add("BRDA", std::to_string(line) + "," + std::to_string(block) + "," +
                      std::to_string(branch) + "," + (taken ? std::to_string(*taken) : "-"));
      // A branch whose code never ran counts as found but not as hit.
      branchesHit += taken.value_or(0) > 0;
    }
    add("BRF", std::to_string(r.branches.size()));
    add("BRH", std::to_string(branchesHit));
    size_t linesHit = 0;
    for (const auto& [line, count] : r.lines) {
      add("DA", std::to_string(line) + "," + std::to_string(count));
      linesHit += count > 0;
    }
    add("LF", std::to_string(r.lines.size()));
    add("LH", std::to_string(linesHit));
    text += "end_of_record\n";
  }
  return text;
}

namespace {

// The lock of the writers of one tracefile: an exclusive flock on PATH.lock, held while the
// object lives. The lock file is opened without following a symbolic link and must be a
// regular file; it is removed before the lock is released, so a writer that waited on the
// file and finds it gone from its name takes the one the next writer made.
class TracefileLock {
 public:
  explicit TracefileLock(const std::string& tracefile);
  ~TracefileLock() {
    ::unlink(path_.c_str());
    ::close(fd_);  // also releases the lock
  }
  TracefileLock(const TracefileLock&) = delete;
  TracefileLock& operator=(const TracefileLock&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

TracefileLock::TracefileLock(const std::string& tracefile) : path_(tracefile + ".lock") {
  auto fail = [&](const std::string& why, int error) {
    if (fd_ >= 0) ::close(fd_);
    throw image::FormatError(tracefile + ": " + why +
                             (error ? std::string(" (") + std::strerror(error) + ")" : ""));
  };
  for (;;) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == ELOOP)
      fail("the lock file " + path_ + " is a symbolic link, never followed; it is left as it is",
           0);
    if (fd_ < 0) fail("cannot open the tracefile's lock file " + path_, errno);
    struct stat held {};
    if (::fstat(fd_, &held) != 0) fail("cannot examine the lock file " + path_, errno);
    if (!S_ISREG(held.st_mode))
      fail("the lock file " + path_ + " is not a regular file; it is left as it is", 0);
    if (::flock(fd_, LOCK_EX) != 0) fail("cannot lock the tracefile", errno);
    struct stat named {};
    if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      return;
    ::close(fd_);
  }
}

}  // namespace

void Merge(Tracefile& into, const Tracefile& from) {
  for (const auto& [path, r] : from) {
    SourceRecord& target = into[path];
    for (const auto& [line, count] : r.lines) target.lines[line] += count;
    for (const auto& [key, taken] : r.branches) {
      auto& slot = target.branches[key];
      if (taken) slot = slot.value_or(0) + *taken;
    }
    // emplace keeps the line `into` already has for a function, so on a conflict the earlier line
    // stays.
    for (const auto& [name, line] : r.functions) target.functions.emplace(name, line);
    for (const auto& [name, count] : r.functionHits) target.functionHits[name] += count;
  }
}

void MergeIntoFile(const std::string& path, const Tracefile& trace) {
  auto fail = [&path](const std::string& why) { throw image::FormatError(path + ": " + why); };
  image::CheckOutputPath(path);  // before making a lock file beside a device or a directory
  // Writers take turns on PATH.lock; the tracefile itself is replaced whole by WriteFile's
  // rename, so a writer that dies leaves the old file or the new one, never a part.
  const TracefileLock lock(path);

  Tracefile merged;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const std::vector<uint8_t> existing = image::ReadFile(path);
    try {
      merged =
          Parse(std::string_view(reinterpret_cast<const char*>(existing.data()), existing.size()));
    } catch (const image::FormatError& e) {
      fail(std::string("a damaged tracefile, left as it is: ") + e.what());
    }
  }
  Merge(merged, trace);
  const std::string text = Format(merged);
  image::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace emu::lcov
