/*
 * Turns QEMU's log of device and unassigned accesses into a list of accesses, and cuts out of a
 * live log the part that belongs to the code under test. A background thread reads the log from a
 * FIFO, splits it into lines and follows the guest's writes to the debug console port. When those
 * bytes spell the marker, the following lines are collected until the next console write. Finish
 * stops and joins the thread before it hands the lines over, since they are not locked.
 * ParseAccesses then works on such raw lines separately, using the same line parser that
 * recognises console writes.
 */
#include "AccessTrace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "fixtures/Marker.h"
#include "image/Hex.h"

namespace qemutest {
namespace {

// The guest sends this text to the console port one byte at a time, so it has to be pieced
// together from separate log lines.
constexpr std::string_view kMarker = MODULE_MARKER_TEXT;
constexpr std::string_view kOpsRead = "memory_region_ops_read ";
constexpr std::string_view kOpsWrite = "memory_region_ops_write ";
constexpr std::string_view kInvalidRead = "Invalid read at addr ";
constexpr std::string_view kInvalidWrite = "Invalid write at addr ";
// An access made by the debugger through QEMU's gdb stub, not by the guest.
constexpr std::string_view kDebuggerCpu = " cpu -1 ";
// Every address below 64 KiB is RAM on this machine, and RAM accesses are not logged, so a
// logged access below it is an I/O port.
constexpr uint64_t kPortSpaceEnd = 0x10000;

// The number after `key` ("0x.." or decimal), or empty.
std::optional<uint64_t> Field(std::string_view line, std::string_view key) {
  // Callers pass keys with their surrounding spaces, so that " addr " matches a whole word and not
  // part of another one.
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view text = line.substr(at + key.size());
  int base = 10;
  // std::from_chars does not accept a "0x" prefix, so it is removed here and selects base 16.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Parsing ends at the first character that is not a digit, so text after the number does no
  // harm. No digits, or a number too large for 64 bits, gives empty.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The text between the quotes after `key`, or "".
std::string Quoted(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return "";
  const size_t from = at + key.size();
  const size_t to = line.find('\'', from);
  // Without a closing quote the length is 0 and the result is empty, not the rest of the line.
  return std::string(line.substr(from, to == std::string_view::npos ? 0 : to - from));
}

// Keeps the low `width` bits, so 0xFFFFFFA5 at width 8 becomes 0xA5. Width 64 is handled apart
// because shifting a 64-bit value by 64 is undefined.
uint64_t Truncated(uint64_t value, uint8_t width) {
  return width >= 64 ? value : value & ((uint64_t{1} << width) - 1);
}

// An access of a device or undecoded-port line, with the region's name.
std::optional<std::pair<Access, std::string>> OpsLine(std::string_view line) {
  const bool write = line.starts_with(kOpsWrite);
  if (!write && !line.starts_with(kOpsRead)) return std::nullopt;
  if (line.find(kDebuggerCpu) != std::string_view::npos) return std::nullopt;
  const auto address = Field(line, " addr "), value = Field(line, " value "),
             size = Field(line, " size ");
  // A size of 1 to 8 bytes gives a width of 8 to 64 bits, which fits the uint8_t and suits
  // Truncated.
  if (!address || !value || !size || *size == 0 || *size > 8) return std::nullopt;
  Access a;
  a.port = *address < kPortSpaceEnd;
  a.write = write;
  a.address = *address;
  a.width = static_cast<uint8_t>(*size * 8);
  a.value = Truncated(*value, a.width);
  return std::pair{a, Quoted(line, " name '")};
}

// A memory access that reached nothing; a read of that kind gives 0.
std::optional<Access> InvalidLine(std::string_view line) {
  const bool write = line.starts_with(kInvalidWrite);
  if (!write && !line.starts_with(kInvalidRead)) return std::nullopt;
  const auto address = Field(line, " addr "), size = Field(line, " size ");
  if (!address || !size || *size == 0 || *size > 8) return std::nullopt;
  Access a;
  a.write = write;
  a.address = *address;
  a.width = static_cast<uint8_t>(*size * 8);
  // Only address and size are taken from such a line. A write's value is therefore not set here,
  // and Describe prints "(not logged)" for an access without one.
  if (!write) a.value = 0;
  return a;
}

}  // namespace

std::string Describe(const Access& a) {
  std::string text = std::string(a.port ? "Io" : "Mmio") + (a.write ? "Write " : "Read ") +
                     (a.port ? "port " + image::Hex(a.address, 4) : image::Hex(a.address, 8)) +
                     " " + std::to_string(a.width) + "-bit ";
  // One hex digit stands for four bits, so the value is printed with width / 4 digits.
  return text + (a.value ? image::Hex(*a.value, a.width / 4) : "(not logged)");
}

// Keeps the log's order and joins neighbouring byte accesses to the regions in `byteRegions` into
// one wider access. Reads of 0x34 at 0x100 and 0x12 at 0x101 become one 16-bit read of 0x1234 at
// 0x100. Lines of other kinds are skipped and do not interrupt such a run.
std::vector<Access> ParseAccesses(const std::vector<std::string>& lines,
                                  const std::set<std::string>& byteRegions) {
  std::vector<Access> accesses;
  std::string lastRegion;
  for (const std::string& line : lines) {
    if (const auto ops = OpsLine(line)) {
      const auto& [a, region] = *ops;
      Access* last = accesses.empty() ? nullptr : &accesses.back();
      // A byte joins only if it has the same region and direction and starts exactly where the
      // last access ends. Growth stops at 32 bits, so a fifth byte begins a new access. Later
      // bytes go in above earlier ones, as in little-endian memory.
      if (last != nullptr && byteRegions.count(region) != 0 && region == lastRegion &&
          a.width == 8 && last->write == a.write && last->width < 32 &&
          last->address + last->width / 8 == a.address) {
        *last->value |= *a.value << last->width;
        last->width = static_cast<uint8_t>(last->width + 8);
      } else {
        accesses.push_back(a);
      }
      lastRegion = region;
    } else if (const auto invalid = InvalidLine(line)) {
      accesses.push_back(*invalid);
      // Forgetting the region keeps a later byte of a named region from being joined to an access
      // that reached nothing and may have no value.
      lastRegion.clear();
    }
  }
  return accesses;
}

TraceWindow::TraceWindow(const std::filesystem::path& fifo) {
  // A FIFO already present at this path is reused.
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create the FIFO " + fifo.string());
  }
  // Read and write: the open does not wait for QEMU, and the FIFO never reads as ended
  // before QEMU has opened it.
  fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open the FIFO " + fifo.string());
  // The thread starts last because Read uses fd_ at once. The throws above therefore never leave a
  // running thread behind.
  reader_ = std::thread([this] { Read(); });
}

// The thread is joined before the descriptor is closed, so it cannot poll a closed one. After
// Finish it is no longer joinable and only the close remains.
TraceWindow::~TraceWindow() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Joining first makes window_ safe to read without a lock. The lines are copied out, so a second
// call returns the same ones.
std::vector<std::string> TraceWindow::Finish() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  return window_;
}

// Looks at stop_ only when nothing could be read, so lines already waiting in the FIFO are still
// handled after a stop is requested.
void TraceWindow::Read() {
  std::vector<char> chunk(1 << 20);
  std::string pending;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // The 100-millisecond limit bounds how long a stop request goes unnoticed on a silent FIFO.
    const int ready = ::poll(&p, 1, 100);
    const ssize_t got = ready > 0 ? ::read(fd_, chunk.data(), chunk.size()) : 0;
    if (got <= 0) {
      if (stop_) return;
      continue;
    }
    // A read can end in the middle of a line. The tail stays in `pending` until the rest arrives,
    // and an unfinished last line is never passed on.
    pending.append(chunk.data(), static_cast<size_t>(got));
    size_t from = 0;
    for (size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
      Line(std::string_view(pending).substr(from, end - from));
    }
    pending.erase(0, from);
  }
}

void TraceWindow::Line(std::string_view line) {
  // Outside the window only the console's writes matter: a cheap test drops the rest.
  static const std::string consoleAddress = " addr " + [] {
    // The number is formatted as the log writes it, and the space added after it keeps a port such
    // as 0x12 from matching 0x123.
    char text[16];
    std::snprintf(text, sizeof(text), "%#x", DEBUG_CONSOLE_PORT_NUMBER);
    return std::string(text);
  }() + " ";
  if (!inside_ && line.find(consoleAddress) == std::string_view::npos) return;
  const auto ops = OpsLine(line);
  const bool console =
      ops && ops->first.port && ops->first.write && ops->first.address == DEBUG_CONSOLE_PORT_NUMBER;
  // Lines are kept raw here, debugger accesses included; ParseAccesses drops those later.
  if (inside_ && !console) {
    window_.emplace_back(line);
    return;
  }
  // Reached outside the window by a line that names the console's address but is not a guest write
  // to it, such as a read.
  if (!console) return;
  // The first console write after the marker closes the window. Its byte then starts a new search,
  // so a second marker reopens the window and adds to the same list.
  if (inside_) {
    inside_ = false;
    console_.clear();
  }
  console_ += static_cast<char>(*ops->first.value);
  // Only the last marker-length bytes are kept, so the marker is found whatever was printed before
  // it. With a marker "ABC", the output "XABC" is cut to "ABC" and matches.
  if (console_.size() > kMarker.size()) console_.erase(0, console_.size() - kMarker.size());
  if (console_ == kMarker) opened_ = inside_ = true;
}

}  // namespace qemutest
