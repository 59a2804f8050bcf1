// The gdb remote protocol without a socket: packet framing, the answer to each command, the
// target description and the stop replies.
#include "emu/debug/GdbProtocol.h"

#include <charconv>

#include "image/Hex.h"

namespace emu::gdb {
namespace {

// Translates between gdb's remote protocol and a Target, with no input or output of its own.
// PacketReader turns raw bytes into checked packets, Answer picks a handler by the packet's first
// letter, and the handler parses the arguments, calls the Target and returns the reply text. Frame
// then wraps a reply for sending. Resuming commands return a Resume value for the caller to act
// on, and StopReply later describes why the guest stopped. The kRegisters table fixes the order,
// sizes and numbers of registers for all register commands and for the target description.
constexpr char kEscape = '}';
constexpr uint8_t kEscapeXor = 0x20;
constexpr char kInterruptByte = '\x03';
// The index of eip in kRegisters; the two must change together.
constexpr size_t kEipRegister = 8;

std::string ToHex(const std::vector<uint8_t>& bytes) { return image::HexBytes(bytes); }

std::string HexNumber(uint64_t value) {
  // A 64-bit value needs at most 16 hexadecimal digits, so to_chars cannot run out of room. It
  // writes no terminator, hence the string is built from the end pointer.
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
  return std::string(text, end);
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
  image::ParsedHexBytes parsed = image::ParseHexBytes(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed.bytes);
}

// A hexadecimal number of at most 32 bits, the whole of `text`.
std::optional<uint32_t> ParseNumber(std::string_view text) {
  uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  // from_chars takes no "0x" prefix: "0x10" stops at the x and is refused, as is "100000000",
  // which does not fit in 32 bits.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits "a<sep>b" at the first separator.
std::optional<std::pair<std::string_view, std::string_view>> Split(std::string_view text,
                                                                   char separator) {
  // Later separators stay in the second part, which lets callers split in steps: "0,1000,1" gives
  // "0" and "1000,1". Either part may be empty.
  size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

// "ADDR,LENGTH" with a length a reply can carry.
struct Range {
  uint32_t address;
  uint32_t length;
};
// Both numbers are hexadecimal: "1000,10" is 16 bytes at 0x1000. The length is not limited here,
// so callers that build a reply from it apply their own bound.
std::optional<Range> ParseRange(std::string_view text) {
  auto parts = Split(text, ',');
  if (!parts) return std::nullopt;
  auto address = ParseNumber(parts->first);
  auto length = ParseNumber(parts->second);
  if (!address || !length) return std::nullopt;
  return Range{*address, *length};
}

std::string Ok() { return "OK"; }
std::string Error(std::string_view code) { return std::string(code); }

// Registers follow each other in table order without separators, so gdb finds each one by the
// sizes before it. The table adds up to 16*4 + 8*10 + 8*4 = 176 bytes, or 352 digits.
std::string ReadAllRegisters(Target& target) {
  std::string text;
  for (size_t i = 0; i < kRegisterCount; i++) text += ToHex(target.ReadRegister(i));
  return text;
}

// Works in three passes: cut the text into values, ask the target about each, then write. A value
// the target does not accept is thus found before any register has changed.
std::string WriteAllRegisters(std::string_view hex, Target& target) {
  size_t total = 0;
  for (size_t i = 0; i < kRegisterCount; i++) total += kRegisters[i].size * 2;
  auto bytes = FromHex(hex);
  if (!bytes || hex.size() != total) return Error(kErrorMalformed);
  std::vector<std::vector<uint8_t>> values;
  // `at` advances by the size of the register just cut, so it must be updated before `i`. For
  // example, eax takes bytes 0 to 3 and st0, after sixteen 4-byte registers, bytes 64 to 73.
  for (size_t i = 0, at = 0; i < kRegisterCount; at += kRegisters[i].size, i++)
    values.emplace_back(bytes->begin() + at, bytes->begin() + at + kRegisters[i].size);
  for (size_t i = 0; i < kRegisterCount; i++)
    if (!target.AcceptsRegister(i, values[i])) return Error(kErrorRefused);
  for (size_t i = 0; i < kRegisterCount; i++)
    if (!target.WriteRegister(i, values[i])) return Error(kErrorMalformed);
  return Ok();
}

// The number is hexadecimal, so "8" is eip, "a" is cs and "10" is st0.
std::string ReadOneRegister(std::string_view number, Target& target) {
  auto index = ParseNumber(number);
  if (!index || *index >= kRegisterCount) return Error(kErrorMalformed);
  return ToHex(target.ReadRegister(*index));
}

std::string WriteOneRegister(std::string_view args, Target& target) {
  auto parts = Split(args, '=');
  if (!parts) return Error(kErrorMalformed);
  auto index = ParseNumber(parts->first);
  auto value = FromHex(parts->second);
  // The value must fill the register exactly: 4 bytes for eip, 10 for st0. The index is checked
  // before it is used to look up the size.
  if (!index || *index >= kRegisterCount || !value || value->size() != kRegisters[*index].size)
    return Error(kErrorMalformed);
  // Asked first so that a value the target will not take gets its own error code, distinct from
  // malformed input.
  if (!target.AcceptsRegister(*index, *value)) return Error(kErrorRefused);
  return target.WriteRegister(*index, *value) ? Ok() : Error(kErrorMalformed);
}

std::string ReadMemory(std::string_view args, Target& target) {
  auto range = ParseRange(args);
  if (!range) return Error(kErrorMalformed);
  // Each byte becomes two digits in the reply, so half a packet is the most that fits.
  if (range->length > kMaxPacket / 2) return Error(kErrorTooLarge);
  std::vector<uint8_t> bytes = target.ReadMemory(range->address, range->length);
  // An empty result for a non-zero length is how the target reports memory it cannot read.
  if (bytes.empty() && range->length) return Error(kErrorMemory);
  return ToHex(bytes);
}

// "M ADDR,LENGTH:HEX" (binary: false) or "X ADDR,LENGTH:BYTES" (binary: true).
std::string WriteMemory(std::string_view args, bool binary, Target& target) {
  // The first colon ends the length. Binary data may hold more colons, and these stay in the
  // second part.
  auto parts = Split(args, ':');
  if (!parts) return Error(kErrorMalformed);
  auto range = ParseRange(parts->first);
  if (!range) return Error(kErrorMalformed);
  std::optional<std::vector<uint8_t>> bytes;
  if (binary) {
    if (auto raw = UnescapeBinary(parts->second)) bytes.emplace(raw->begin(), raw->end());
  } else {
    bytes = FromHex(parts->second);
  }
  // The length counts decoded bytes: "1000,2:abcd" is right, and so is a binary write whose
  // escapes make the text longer than the data.
  if (!bytes || bytes->size() != range->length) return Error(kErrorMalformed);
  // gdb probes for the X command with a zero-length write, which must succeed without touching the
  // target.
  if (bytes->empty()) return Ok();
  return target.WriteMemory(range->address, *bytes) ? Ok() : Error(kErrorMemory);
}

// "Z TYPE,ADDR,KIND" and "z TYPE,ADDR,KIND"; conditions and commands after ';' are not
// supported and so refused rather than ignored.
std::string ChangeStopPoint(std::string_view args, bool insert, Target& target) {
  auto parts = Split(args, ',');
  if (!parts) return Error(kErrorMalformed);
  // "0,1000,1" gives type 0, address 0x1000 and length 1.
  auto type = ParseNumber(parts->first);
  auto range = ParseRange(parts->second);
  if (!type || !range || range->length == 0) return Error(kErrorMalformed);
  // An unknown type gets the empty reply, which tells gdb the kind is not supported; an error code
  // would mean that this one request failed. The check must come before the cast.
  if (*type > static_cast<uint32_t>(StopPointKind::AccessWatch)) return "";
  auto kind = static_cast<StopPointKind>(*type);
  bool done = insert ? target.InsertStopPoint(kind, range->address, range->length)
                     : target.RemoveStopPoint(kind, range->address, range->length);
  return done ? Ok() : Error(kErrorMemory);
}

// "c[ADDR]", "s[ADDR]", "C SIG[;ADDR]", "S SIG[;ADDR]": signals are not delivered to the
// guest (it has no handlers), so C and S resume like c and s.
Reply ResumeAt(std::string_view args, bool withSignal, Resume resume, Target& target) {
  std::string_view address = args;
  if (withSignal) {
    auto parts = Split(args, ';');
    std::string_view signal = parts ? parts->first : args;
    // The signal is only checked for syntax; its value is not used.
    if (!ParseNumber(signal)) return {Error(kErrorMalformed)};
    address = parts ? parts->second : std::string_view{};
  }
  // Without an address the guest goes on from its current eip. With one, eip is written first, and
  // a failure returns an error without resuming.
  if (!address.empty()) {
    auto eip = ParseNumber(address);
    if (!eip) return {Error(kErrorMalformed)};
    // Register values are bytes in guest order, lowest first: address 1234 becomes 34 12 00 00.
    std::vector<uint8_t> value = {static_cast<uint8_t>(*eip), static_cast<uint8_t>(*eip >> 8),
                                  static_cast<uint8_t>(*eip >> 16),
                                  static_cast<uint8_t>(*eip >> 24)};
    if (!target.WriteRegister(kEipRegister, value)) return {Error(kErrorMalformed)};
  }
  // No text goes back now, because gdb takes the next stop reply as the answer to a resume.
  return {std::nullopt, resume};
}

// "qXfer:features:read:ANNEX:OFFSET,LENGTH".
std::string ReadFeatures(std::string_view args) {
  auto parts = Split(args, ':');
  if (!parts) return Error(kErrorMalformed);
  if (parts->first != "target.xml") return Error(kErrorMemory);
  auto range = ParseRange(parts->second);
  if (!range) return Error(kErrorMalformed);
  std::string_view xml = TargetDescription();
  // An offset equal to the size is allowed and gives an empty last chunk; beyond it, substr would
  // throw.
  if (range->address > xml.size()) return Error(kErrorMalformed);
  // Escaping can double each byte, so a chunk is held to half a packet. gdb asks again from the
  // new offset when it gets less than it wanted.
  std::string_view chunk =
      xml.substr(range->address, std::min<size_t>(range->length, kMaxPacket / 2));
  // 'l' marks the final chunk and 'm' says more follows. Both the offset and the chunk are bounded
  // by the text's size here.
  bool last = range->address + chunk.size() >= xml.size();
  return (last ? "l" : "m") + EscapeBinary(chunk);
}

std::string Query(std::string_view packet) {
  // Matched as a prefix because gdb appends its own feature list. The swbreak and hwbreak features
  // announced here are the stop reasons StopReply sends.
  if (packet.starts_with("qSupported"))
    return "PacketSize=" + HexNumber(kMaxPacket) + ";qXfer:features:read+;swbreak+;hwbreak+";
  // The prefix is 20 characters long, which leaves "ANNEX:OFFSET,LENGTH".
  if (packet.starts_with("qXfer:features:read:")) return ReadFeatures(packet.substr(20));
  // "1" says the stub was attached to something already running, so gdb detaches when it quits
  // instead of killing it.
  if (packet == "qAttached") return "1";
  return "";
}

}  // namespace

// The position in this table is the register's number in p and P, its place in g and G, and its
// regnum in the target description. Inserting or moving a row changes all of these, and
// kEipRegister as well. The size is in bytes; a null group leaves the attribute out.
const RegisterInfo kRegisters[] = {
    {"eax", 4, "int32", nullptr},     {"ecx", 4, "int32", nullptr},
    {"edx", 4, "int32", nullptr},     {"ebx", 4, "int32", nullptr},
    {"esp", 4, "data_ptr", nullptr},  {"ebp", 4, "data_ptr", nullptr},
    {"esi", 4, "int32", nullptr},     {"edi", 4, "int32", nullptr},
    {"eip", 4, "code_ptr", nullptr},  {"eflags", 4, "i386_eflags", nullptr},
    {"cs", 4, "int32", nullptr},      {"ss", 4, "int32", nullptr},
    {"ds", 4, "int32", nullptr},      {"es", 4, "int32", nullptr},
    {"fs", 4, "int32", nullptr},      {"gs", 4, "int32", nullptr},
    {"st0", 10, "i387_ext", nullptr}, {"st1", 10, "i387_ext", nullptr},
    {"st2", 10, "i387_ext", nullptr}, {"st3", 10, "i387_ext", nullptr},
    {"st4", 10, "i387_ext", nullptr}, {"st5", 10, "i387_ext", nullptr},
    {"st6", 10, "i387_ext", nullptr}, {"st7", 10, "i387_ext", nullptr},
    {"fctrl", 4, "int", "float"},     {"fstat", 4, "int", "float"},
    {"ftag", 4, "int", "float"},      {"fiseg", 4, "int", "float"},
    {"fioff", 4, "int", "float"},     {"foseg", 4, "int", "float"},
    {"fooff", 4, "int", "float"},     {"fop", 4, "int", "float"},
};
const size_t kRegisterCount = std::size(kRegisters);

std::string_view TargetDescription() {
  // Built on the first call and kept for the life of the process, so the returned view and the
  // chunks cut from it stay valid.
  static const std::string xml = [] {
    std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>i386</architecture>\n"
        "  <feature name=\"org.gnu.gdb.i386.core\">\n"
        "    <flags id=\"i386_eflags\" size=\"4\">\n"
        "      <field name=\"CF\" start=\"0\" end=\"0\"/>\n"
        "      <field name=\"\" start=\"1\" end=\"1\"/>\n"
        "      <field name=\"PF\" start=\"2\" end=\"2\"/>\n"
        "      <field name=\"AF\" start=\"4\" end=\"4\"/>\n"
        "      <field name=\"ZF\" start=\"6\" end=\"6\"/>\n"
        "      <field name=\"SF\" start=\"7\" end=\"7\"/>\n"
        "      <field name=\"TF\" start=\"8\" end=\"8\"/>\n"
        "      <field name=\"IF\" start=\"9\" end=\"9\"/>\n"
        "      <field name=\"DF\" start=\"10\" end=\"10\"/>\n"
        "      <field name=\"OF\" start=\"11\" end=\"11\"/>\n"
        "      <field name=\"NT\" start=\"14\" end=\"14\"/>\n"
        "      <field name=\"RF\" start=\"16\" end=\"16\"/>\n"
        "      <field name=\"VM\" start=\"17\" end=\"17\"/>\n"
        "      <field name=\"AC\" start=\"18\" end=\"18\"/>\n"
        "      <field name=\"VIF\" start=\"19\" end=\"19\"/>\n"
        "      <field name=\"VIP\" start=\"20\" end=\"20\"/>\n"
        "      <field name=\"ID\" start=\"21\" end=\"21\"/>\n"
        "    </flags>\n";
    // Generating the entries from kRegisters keeps gdb's layout equal to what g sends: eip gets
    // bitsize 32 and regnum 8, st0 gets bitsize 80 and regnum 16.
    for (size_t i = 0; i < kRegisterCount; i++) {
      const RegisterInfo& r = kRegisters[i];
      text += "    <reg name=\"" + std::string(r.name) + "\" bitsize=\"" +
              std::to_string(r.size * 8) + "\" type=\"" + r.type + "\" regnum=\"" +
              std::to_string(i) + "\"";
      if (r.group) text += " group=\"" + std::string(r.group) + "\"";
      text += "/>\n";
    }
    return text + "  </feature>\n</target>\n";
  }();
  return xml;
}

// A state machine fed one byte at a time. State, payload and sum are members, so a packet may be
// spread over any number of calls. Bytes between packets that are no packet start, acknowledgement
// or interrupt are skipped.
void PacketReader::Feed(std::string_view bytes, std::vector<Item>& out) {
  for (char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          oversized_ = false;
          sum_ = 0;
        } else if (c == kInterruptByte) {
          out.push_back({Item::Kind::Interrupt, {}});
        } else if (c == '+') {
          out.push_back({Item::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Item::Kind::Nack, {}});
        }
        break;
      case State::Payload:
        if (c == '#') {
          state_ = State::Checksum1;
        } else if (c == '$') {
          // A new packet before this one ended: this one was cut short.
          out.push_back({Item::Kind::BadChecksum, {}});
          // The state stays Payload, since the '$' just read has already opened the next packet.
          // Literal '$' bytes in data come escaped, so a bare one can only be a start.
          payload_.clear();
          oversized_ = false;
          sum_ = 0;
        } else {
          // The sum covers the bytes as sent, escapes included, modulo 256. It goes on past the
          // size limit, so an oversized packet can still be told from a damaged one.
          sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
          // Bytes beyond kMaxPacket are counted in the sum but not stored, which bounds the memory
          // an endless packet can take.
          if (payload_.size() < kMaxPacket)
            payload_ += c;
          else
            oversized_ = true;
        }
        break;
      case State::Checksum1:
      case State::Checksum2: {
        int digit = image::HexDigit(c);
        if (digit < 0) {
          state_ = State::Idle;
          out.push_back({Item::Kind::BadChecksum, {}});
          break;
        }
        if (state_ == State::Checksum1) {
          sent_ = digit;
          state_ = State::Checksum2;
          break;
        }
        state_ = State::Idle;
        // The two digits form one byte: for "OK" the sum is 0x4f + 0x4b = 0x9a, matched by '9' and
        // 'a'. The checksum is tested before the size, so a damaged long packet is reported as
        // damaged.
        if ((sent_ << 4 | digit) != sum_)
          out.push_back({Item::Kind::BadChecksum, {}});
        else if (oversized_)
          out.push_back({Item::Kind::Oversized, {}});
        else
          out.push_back({Item::Kind::Packet, std::move(payload_)});
        // The payload may have been moved from, so it is put back into a known empty state.
        payload_.clear();
        break;
      }
    }
  }
}

// Adds the checksum but no escapes, so binary payloads must go through EscapeBinary first. "OK"
// gets checksum 9a and an empty payload 00.
std::string Frame(std::string_view payload) {
  uint8_t sum = 0;
  for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  std::string text = "$";
  text += payload;
  return text + '#' + ToHex({sum});
}

std::string EscapeBinary(std::string_view data) {
  std::string text;
  text.reserve(data.size());
  for (char c : data) {
    // '#' and '$' would break the framing and '}' the escaping, while '*' would be read as
    // run-length encoding in a reply. '#' (0x23) is sent as '}' and 0x03.
    if (c == '#' || c == '$' || c == kEscape || c == '*') {
      text += kEscape;
      text += static_cast<char>(c ^ kEscapeXor);
    } else {
      text += c;
    }
  }
  return text;
}

std::optional<std::string> UnescapeBinary(std::string_view data) {
  std::string bytes;
  bytes.reserve(data.size());
  for (size_t i = 0; i < data.size(); i++) {
    if (data[i] != kEscape) {
      bytes += data[i];
      continue;
    }
    // An escape with nothing after it means the data was cut short, so the whole text is refused.
    if (++i == data.size()) return std::nullopt;
    bytes += static_cast<char>(data[i] ^ kEscapeXor);
  }
  return bytes;
}

std::string StopReply(const Stop& stop) {
  // Only the low 8 bits of the exit code are sent.
  if (stop.reason == Stop::Reason::Exited)
    return "W" + ToHex({static_cast<uint8_t>(stop.exitCode)});
  // Signal 5 with a write watch at 0x7000 gives "T05watch:7000;". The address is used for the
  // watch reasons only.
  std::string text = "T" + ToHex({static_cast<uint8_t>(stop.signal)});
  std::string watched = HexNumber(stop.address);
  switch (stop.reason) {
    case Stop::Reason::SoftwareBreak:
      return text + "swbreak:;";
    case Stop::Reason::HardwareBreak:
      return text + "hwbreak:;";
    case Stop::Reason::WriteWatch:
      return text + "watch:" + watched + ";";
    case Stop::Reason::ReadWatch:
      return text + "rwatch:" + watched + ";";
    case Stop::Reason::AccessWatch:
      return text + "awatch:" + watched + ";";
    // Other reasons send the signal alone.
    default:
      return text;
  }
}

Reply Answer(std::string_view packet, Target& target, const Stop& stop) {
  // Also guards the read of packet[0] below.
  if (packet.empty()) return {""};
  std::string_view args = packet.substr(1);
  switch (packet[0]) {
    case '?':
      return {StopReply(stop)};
    case 'g':
      return {ReadAllRegisters(target)};
    case 'G':
      return {WriteAllRegisters(args, target)};
    case 'p':
      return {ReadOneRegister(args, target)};
    case 'P':
      return {WriteOneRegister(args, target)};
    case 'm':
      return {ReadMemory(args, target)};
    case 'M':
      return {WriteMemory(args, false, target)};
    case 'X':
      return {WriteMemory(args, true, target)};
    case 'Z':
      return {ChangeStopPoint(args, true, target)};
    case 'z':
      return {ChangeStopPoint(args, false, target)};
    case 'c':
      return ResumeAt(args, false, Resume::Continue, target);
    case 's':
      return ResumeAt(args, false, Resume::Step, target);
    case 'C':
      return ResumeAt(args, true, Resume::Continue, target);
    case 'S':
      return ResumeAt(args, true, Resume::Step, target);
    case 'D':
      // The one command here that both replies and ends the stop: gdb waits for the OK before it
      // lets go.
      return {Ok(), Resume::Detach};
    case 'k':
      // gdb expects no reply to a kill.
      return {std::nullopt, Resume::Kill};
    case 'H':
    // Thread selection and thread-alive queries are accepted whatever thread they name; the
    // arguments are not read.
    case 'T':
      return {Ok()};
    case 'q':
      return {Query(packet)};
    default:
      return {""};  // not supported: the empty reply
  }
}

}  // namespace emu::gdb
