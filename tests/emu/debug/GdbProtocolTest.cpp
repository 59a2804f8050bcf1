// The gdb stub's protocol layer without a socket: framing, escaping, the commands' answers
// against a fake target, and the stop replies.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "emu/debug/GdbProtocol.h"

namespace {

using namespace emu::gdb;
using Kind = PacketReader::Item::Kind;

// Wraps a payload as '$', payload, '#' and the byte sum modulo 256 in two lowercase hex digits:
// "g" is the single byte 0x67, so it becomes "$g#67". Nothing is escaped, so a payload must not
// hold a raw '#' or '$'. It works the sum out here rather than calling Frame, so the reader's
// tests do not lean on the code that writes packets.
std::string Checksummed(const std::string& payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  // Two digits and the terminating NUL; the mask with 0xFF below keeps the sum from needing a
  // third digit.
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
  return "$" + payload + "#" + digits;
}

// One reader takes all the chunks in turn, so a packet begun in one chunk can end in a later one,
// as it may when it arrives from a socket. The items pile up in arrival order.
std::vector<PacketReader::Item> Read(const std::vector<std::string>& chunks) {
  PacketReader reader;
  std::vector<PacketReader::Item> items;
  for (const std::string& chunk : chunks) reader.Feed(chunk, items);
  return items;
}

TEST(GdbPacketReader, FramesPacketsAndFlagsBadOnes) {
  // One byte over the limit but with a correct checksum, so only the length can be the reason it
  // is flagged.
  const std::string oversized = Checksummed(std::string(kMaxPacket + 1, 'a'));
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::pair<Kind, std::string>> items;
  };
  // Flagged items carry an empty payload, and each bad packet that is followed by "$g#67" shows
  // that the reader finds the next one. In the split case the bytes of "m1000,4" add up to 0x18E,
  // hence the digits 8 and e, which come in separate chunks. The noise bytes x, CR and LF yield no
  // item.
  const Case cases[] = {
      {"one packet", {"$g#67"}, {{Kind::Packet, "g"}}},
      {"split anywhere",
       {"+$m10", "00,4#", "8", "e"},
       {{Kind::Ack, ""}, {Kind::Packet, "m1000,4"}}},
      {"uppercase checksum digits", {Checksummed("qAttached")}, {{Kind::Packet, "qAttached"}}},
      {"wrong checksum", {"$g#68$g#67"}, {{Kind::BadChecksum, ""}, {Kind::Packet, "g"}}},
      {"checksum not hex", {"$g#zz"}, {{Kind::BadChecksum, ""}}},
      {"packet cut short by the next",
       {"$m10$g#67"},
       {{Kind::BadChecksum, ""}, {Kind::Packet, "g"}}},
      {"interrupt, acknowledgements, noise",
       {"\x03+-x\r\n"},
       {{Kind::Interrupt, ""}, {Kind::Ack, ""}, {Kind::Nack, ""}}},
      {"oversized", {oversized, "$g#67"}, {{Kind::Oversized, ""}, {Kind::Packet, "g"}}},
      {"largest accepted",
       {Checksummed(std::string(kMaxPacket, 'a'))},
       {{Kind::Packet, std::string(kMaxPacket, 'a')}}},
  };
  for (const Case& c : cases) {
    std::vector<PacketReader::Item> items = Read(c.chunks);
    // Must end the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(items.size(), c.items.size()) << c.name;
    for (size_t i = 0; i < items.size(); i++) {
      EXPECT_EQ(items[i].kind, c.items[i].first) << c.name << " item " << i;
      EXPECT_EQ(items[i].payload, c.items[i].second) << c.name << " item " << i;
    }
  }
}

TEST(GdbPacketReader, ChecksumIsTheByteSumModulo256) {
  // 'O' 0x4F + 'K' 0x4B = 0x9A.
  EXPECT_EQ(Frame("OK"), "$OK#9a");
  // An empty payload still makes a full packet; it is the answer to a command the stub does not
  // know.
  EXPECT_EQ(Frame(""), "$#00");
}

TEST(GdbBinary, EscapesTheFourSpecialBytes) {
  // '#' 0x23, '$' 0x24, '}' 0x7D and '*' 0x2A go as '}' and the byte XOR 0x20.
  const std::string raw = std::string("a#b$c}d*e\0f", 11);
  // The 11 raw bytes grow to 15, one more for each of the four escapes, while the NUL goes through
  // unescaped. The length is given because the text holds that NUL. The literal is cut after the
  // hex escapes because a following letter such as b or e would be read as another hex digit.
  const std::string escaped = std::string(
      "a}\x03"
      "b}\x04"
      "c}]d}\x0a"
      "e\0f",
      15);
  EXPECT_EQ(EscapeBinary(raw), escaped);
  EXPECT_EQ(UnescapeBinary(escaped), raw);
  // A '}' at the very end has no byte to restore, so the whole text is refused instead of
  // returning "ab".
  EXPECT_EQ(UnescapeBinary("ab}"), std::nullopt);
}

// Registers hold their index in every byte, and ss (11) takes no other value; memory
// 0x1000-0x10FF is readable (each byte the low byte of its address), 0x1000-0x107F writable.
class FakeTarget : public Target {
 public:
  // Holds just the registers that were written, so an empty map proves that no write got through.
  std::map<size_t, std::vector<uint8_t>> registers;
  // A record of writes only: ReadMemory does not look here, so a read after a write still gives
  // the address pattern.
  std::map<uint32_t, uint8_t> written;
  std::set<std::tuple<StopPointKind, uint32_t, uint32_t>> stopPoints;

  std::vector<uint8_t> ReadRegister(size_t index) override {
    auto found = registers.find(index);
    if (found != registers.end()) return found->second;
    return std::vector<uint8_t>(kRegisters[index].size, static_cast<uint8_t>(index));
  }
  // Compares with what ReadRegister gives now, so ss accepts 0b0b0b0b and refuses 10000000.
  bool AcceptsRegister(size_t index, const std::vector<uint8_t>& value) override {
    return index != 11 || value == ReadRegister(index);
  }
  // Stores whatever it is given without asking AcceptsRegister; the refusals in these tests
  // therefore rest on Answer asking first.
  bool WriteRegister(size_t index, const std::vector<uint8_t>& value) override {
    registers[index] = value;
    return true;
  }
  std::vector<uint8_t> ReadMemory(uint32_t address, uint32_t length) override {
    std::vector<uint8_t> bytes;
    // The bounds are part of the loop condition, so reading ends at the first unreadable byte: 4
    // bytes from 0x10FE give FE and FF, and a start at 0x2000 gives none. The 64-bit sum keeps
    // address plus length from wrapping at 4 GB.
    for (uint64_t a = address; a < uint64_t{address} + length && a >= 0x1000 && a < 0x1100; a++)
      bytes.push_back(static_cast<uint8_t>(a));
    return bytes;
  }
  bool WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes) override {
    // The whole range is checked before any byte is stored, so a write is done fully or not at
    // all: 2 bytes at 0x107F would end at 0x1081, past 0x1080, and are refused. Zero bytes inside
    // the range succeed.
    if (address < 0x1000 || uint64_t{address} + bytes.size() > 0x1080) return false;
    for (size_t i = 0; i < bytes.size(); i++) written[address + i] = bytes[i];
    return true;
  }
  bool InsertStopPoint(StopPointKind kind, uint32_t address, uint32_t length) override {
    // The set takes a given kind, address and length once, so a repeat returns false.
    return stopPoints.insert({kind, address, length}).second;
  }
  bool RemoveStopPoint(StopPointKind kind, uint32_t address, uint32_t length) override {
    return stopPoints.erase({kind, address, length}) == 1;
  }
};

TEST(GdbAnswer, RegistersAndMemory) {
  struct Case {
    std::string packet;
    std::string reply;
  };
  // The error codes tell the causes apart: E16 is a packet that cannot be parsed or whose data
  // does not fit its stated length or register size, E0E an access the target refuses, E01 a
  // register value it refuses, and E07 a read that is too long. The longest read is 0x2000 bytes,
  // whose two hex digits per byte fill the announced PacketSize of 0x4000.
  const Case cases[] = {
      {"p8", "08080808"},
      {"p10", "10101010101010101010"},  // st0: 10 bytes
      {"p1f", "1f1f1f1f"},              // fop, the last of the i386 core registers
      {"p20", "E16"},
      {"pzz", "E16"},
      {"p", "E16"},
      {"P8=7856341", "E16"},
      {"P8=785634", "E16"},
      {"P8=zz563412", "E16"},
      {"P8", "E16"},
      {"Pb=10000000", "E01"},  // a value the board cannot take
      {"Pb=0b0b0b0b", "OK"},
      {"m1000,4", "00010203"},
      {"m10fe,4", "feff"},  // readable memory ends: the bytes up to there
      {"m2000,4", "E0E"},
      {"m1000,0", ""},
      {"m1000,2001", "E07"},
      {"m1000", "E16"},
      {"m,4", "E16"},
      {"m1000,", "E16"},
      {"m100000000,1", "E16"},
      {"mfoo,1", "E16"},
      {"M1000,2:abcd", "OK"},
      {"M107f,2:abcd", "E0E"},
      {"M1000,2:abc", "E16"},
      {"M1000,2:abcdef", "E16"},
      {"M1000,2:zzzz", "E16"},
      {"M1000,2abcd", "E16"},
      {"X1010,3:}\x03"
       "b}]",
       "OK"},
      {"X1010,2:ab}", "E16"},
      {"X1010,0:", "OK"},
      {"X2000,1:a", "E0E"},
  };
  for (const Case& c : cases) {
    // A new target for each packet, so no case depends on what an earlier one wrote.
    FakeTarget target;
    Reply reply = Answer(c.packet, target, Stop{});
    // Has to stop the test when there is no payload, because the payload is dereferenced below.
    ASSERT_TRUE(reply.payload.has_value()) << c.packet;
    EXPECT_EQ(reply.resume, Resume::None) << c.packet;
    EXPECT_EQ(*reply.payload, c.reply) << c.packet;
  }
  {
    FakeTarget target;  // the largest read asked for: the 0x100 readable bytes
    EXPECT_EQ(Answer("m1000,2000", target, Stop{}).payload->size(), 2 * 0x100u);
  }

  FakeTarget target;
  // Register bytes travel in target order, lowest first, so these digits set eip (register 8) to
  // 0x12345678.
  EXPECT_EQ(Answer("P8=78563412", target, Stop{}).payload, "OK");
  EXPECT_EQ(target.registers[8], (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(Answer("M1000,2:abcd", target, Stop{}).payload, "OK");
  // The length counts bytes after unescaping: the five bytes sent stand for the three bytes '#',
  // 'b' and '}'.
  EXPECT_EQ(Answer("X1010,3:}\x03"
                   "b}]",
                   target, Stop{})
                .payload,
            "OK");
  EXPECT_EQ(target.written,
            (std::map<uint32_t, uint8_t>{
                {0x1000, 0xAB}, {0x1001, 0xCD}, {0x1010, '#'}, {0x1011, 'b'}, {0x1012, '}'}}));
}

TEST(GdbAnswer, AllRegistersInTheI386CoreOrder) {
  // gdb's i386 core feature: eight general registers, eip, eflags, six segment registers,
  // st0-st7 of 10 bytes and eight x87 control registers of 4: 176 bytes.
  const char* names[] = {"eax",   "ecx",    "edx",  "ebx",   "esp",   "ebp",   "esi",   "edi",
                         "eip",   "eflags", "cs",   "ss",    "ds",    "es",    "fs",    "gs",
                         "st0",   "st1",    "st2",  "st3",   "st4",   "st5",   "st6",   "st7",
                         "fctrl", "fstat",  "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"};
  // Checked first because the loop indexes both tables up to kRegisterCount.
  ASSERT_EQ(kRegisterCount, std::size(names));
  size_t bytes = 0;
  for (size_t i = 0; i < kRegisterCount; i++) {
    EXPECT_STREQ(kRegisters[i].name, names[i]);
    // gdb learns the registers from this description, so each name in the table has to appear in
    // it too.
    EXPECT_NE(TargetDescription().find("name=\"" + std::string(names[i]) + "\""), std::string::npos)
        << names[i];
    bytes += kRegisters[i].size;
  }
  EXPECT_EQ(bytes, 176u);

  FakeTarget target;
  std::string all = *Answer("g", target, Stop{}).payload;
  // Two hex digits for each of the 176 bytes.
  ASSERT_EQ(all.size(), 352u);
  EXPECT_EQ(all.substr(0, 16), "0000000001010101");
  // 16 registers of 4 bytes at two digits a byte put st0 at digit 128.
  EXPECT_EQ(all.substr(128, 20), "10101010101010101010");  // st0 after the 16 four-byte ones

  std::string changed = all;
  // Register 8 starts at digit 64, eight digits for each register before it.
  changed.replace(64, 8, "78563412");  // eip
  EXPECT_EQ(Answer("G" + changed, target, Stop{}).payload, "OK");
  EXPECT_EQ(target.registers[8], (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(Answer("G" + changed.substr(2), target, Stop{}).payload, "E16");
  EXPECT_EQ(Answer("G" + changed.substr(2) + "z", target, Stop{}).payload, "E16");

  // A value refused in one register refuses the whole packet: nothing is written.
  FakeTarget untouched;
  std::string segment = all;
  segment.replace(64, 8, "78563412");
  // Register 11 starts at digit 88. The changed eip comes before it and is acceptable, so writing
  // register by register would already have stored eip when ss is refused.
  segment.replace(88, 8, "10000000");  // ss
  EXPECT_EQ(Answer("G" + segment, untouched, Stop{}).payload, "E01");
  EXPECT_TRUE(untouched.registers.empty());
}

TEST(GdbAnswer, StopPointsAndRunControl) {
  // Shared by all the cases, so their order matters: the second Z0 fails because the first is
  // still set, and the second z0 because the first removed it.
  FakeTarget target;
  struct Case {
    std::string packet;
    // No value means nothing is sent at once, as when the target resumes or is killed; an empty
    // string is a real, empty reply that tells gdb the packet is not supported.
    std::optional<std::string> reply;
    Resume resume;
  };
  const Case cases[] = {
      {"Z0,1010,1", "OK", Resume::None},
      {"Z0,1010,1", "E0E", Resume::None},  // the fake refuses a second identical one
      {"Z1,1020,1", "OK", Resume::None},
      {"Z3,ff708245,1", "OK", Resume::None},
      {"z0,1010,1", "OK", Resume::None},
      {"z0,1010,1", "E0E", Resume::None},
      {"Z5,1000,1", "", Resume::None},  // not a kind the stub knows
      {"Z0,xyz,1", "E16", Resume::None},
      {"Z0,1010,0", "E16", Resume::None},
      {"Z0,1010", "E16", Resume::None},
      {"Z", "E16", Resume::None},
      {"c", std::nullopt, Resume::Continue},
      {"s", std::nullopt, Resume::Step},
      {"C05", std::nullopt, Resume::Continue},
      {"S0b", std::nullopt, Resume::Step},
      {"cqq", "E16", Resume::None},
      {"C", "E16", Resume::None},
      {"D", "OK", Resume::Detach},
      {"D;1", "OK", Resume::Detach},
      {"k", std::nullopt, Resume::Kill},
      {"Hg0", "OK", Resume::None},
      {"vMustReplyEmpty", "", Resume::None},
      {"vCont?", "", Resume::None},
      {"", "", Resume::None},
      {"qAttached", "1", Resume::None},
      {"qTStatus", "", Resume::None},
  };
  for (const Case& c : cases) {
    Reply reply = Answer(c.packet, target, Stop{});
    EXPECT_EQ(reply.payload, c.reply) << c.packet;
    EXPECT_EQ(reply.resume, c.resume) << c.packet;
  }
  // What is left after the table: the Z0 point was removed again, and the unknown kind and the
  // malformed packets added nothing.
  EXPECT_EQ(target.stopPoints, (std::set<std::tuple<StopPointKind, uint32_t, uint32_t>>{
                                   {StopPointKind::HardwareBreak, 0x1020, 1},
                                   {StopPointKind::ReadWatch, 0xFF708245, 1}}));

  // Resuming at an address sets eip first.
  for (std::string packet : {"c1234", "S05;1234"}) {
    FakeTarget moved;
    Answer(packet, moved, Stop{});
    // Address 0x1234 as a four-byte register, lowest byte first.
    EXPECT_EQ(moved.registers[8], (std::vector<uint8_t>{0x34, 0x12, 0, 0})) << packet;
  }
}

TEST(GdbAnswer, FeaturesAndStopReplies) {
  FakeTarget target;
  std::string supported =
      *Answer("qSupported:multiprocess+;swbreak+;hwbreak+", target, Stop{}).payload;
  for (const char* feature : {"PacketSize=4000", "qXfer:features:read+", "swbreak+", "hwbreak+"})
    EXPECT_NE(supported.find(feature), std::string::npos) << feature;

  std::string_view xml = TargetDescription();
  EXPECT_NE(xml.find("<architecture>i386</architecture>"), std::string::npos);
  EXPECT_NE(xml.find("org.gnu.gdb.i386.core"), std::string::npos);
  // Offset and length are hex, so 10 asks for 16 characters; the leading 'm' says that more
  // follows.
  EXPECT_EQ(Answer("qXfer:features:read:target.xml:0,10", target, Stop{}).payload,
            "m" + std::string(xml.substr(0, 16)));
  // Asking for more than remains gives the rest, and 'l' marks it as the last part.
  EXPECT_EQ(Answer("qXfer:features:read:target.xml:10,ffff", target, Stop{}).payload,
            "l" + std::string(xml.substr(16)));
  // An unknown document is E0E, while an offset past the end or a missing range is E16.
  EXPECT_EQ(Answer("qXfer:features:read:other.xml:0,10", target, Stop{}).payload, "E0E");
  EXPECT_EQ(Answer("qXfer:features:read:target.xml:ffff,10", target, Stop{}).payload, "E16");
  EXPECT_EQ(Answer("qXfer:features:read:target.xml", target, Stop{}).payload, "E16");

  struct Case {
    Stop stop;
    std::string reply;
  };
  // The signal is two hex digits, so 11 shows as 0b. Watch addresses are plain hex numbers without
  // padding, not the byte order used for registers: 0x10 is sent as "10". For an exit the fourth
  // field, the status, is what appears after W.
  const Case cases[] = {
      {{Stop::Reason::Signal, kSignalTrap}, "T05"},
      {{Stop::Reason::Signal, kSignalSegv}, "T0b"},
      {{Stop::Reason::Signal, kSignalInterrupt}, "T02"},
      {{Stop::Reason::SoftwareBreak, kSignalTrap}, "T05swbreak:;"},
      {{Stop::Reason::HardwareBreak, kSignalTrap}, "T05hwbreak:;"},
      {{Stop::Reason::WriteWatch, kSignalTrap, 0xFEF0FFE0}, "T05watch:fef0ffe0;"},
      {{Stop::Reason::ReadWatch, kSignalTrap, 0xFF708245}, "T05rwatch:ff708245;"},
      {{Stop::Reason::AccessWatch, kSignalTrap, 0x10}, "T05awatch:10;"},
      {{Stop::Reason::Exited, 0, 0, 1}, "W01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StopReply(c.stop), c.reply);
    // Asking with '?' has to repeat the same reply that was sent when the target stopped.
    EXPECT_EQ(Answer("?", target, c.stop).payload, c.reply);
  }
}

}  // namespace
