// The GDB remote serial protocol as the stub speaks it, apart from any socket: framing of
// the byte stream into packets (checksums, acknowledgements, Ctrl-C), the answers to gdb's
// commands for an i386 target, and the stop replies. What the commands act on is a Target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu::gdb {

// The largest packet payload accepted and the size advertised to gdb as PacketSize.
constexpr size_t kMaxPacket = 0x4000;

// Signal numbers as gdb's remote protocol numbers them (not the host's).
constexpr int kSignalInterrupt = 2;  // SIGINT
constexpr int kSignalIllegal = 4;    // SIGILL
constexpr int kSignalTrap = 5;       // SIGTRAP
constexpr int kSignalSegv = 11;      // SIGSEGV
constexpr int kSignalCpuLimit = 24;  // SIGXCPU

// Error replies: the number is an errno value, as gdb's own stubs answer.
inline constexpr std::string_view kErrorMalformed = "E16";  // EINVAL
inline constexpr std::string_view kErrorMemory = "E0E";     // EFAULT
inline constexpr std::string_view kErrorTooLarge = "E07";   // E2BIG
inline constexpr std::string_view kErrorRefused = "E01";    // EPERM: a value the board cannot take

// Splits the bytes gdb sends into packets, acknowledgements and interrupts.
class PacketReader {
 public:
  struct Item {
    enum class Kind {
      Packet,       // a well-framed packet with a good checksum: answer it
      BadChecksum,  // ask for it again ('-')
      Oversized,    // longer than kMaxPacket: acknowledge and answer with an error
      Interrupt,    // Ctrl-C outside a packet
      Ack,
      Nack,
    };
    Kind kind;
    std::string payload;  // Packet only, as sent (still escaped)
  };

  // Consumes bytes and appends every item they complete.
  void Feed(std::string_view bytes, std::vector<Item>& out);

 private:
  enum class State { Idle, Payload, Checksum1, Checksum2 };
  State state_ = State::Idle;
  std::string payload_;
  bool oversized_ = false;
  uint8_t sum_ = 0;
  int sent_ = 0;  // the checksum's digits read so far, as a number
};

// `$payload#xx`. The payload must be in its final form (binary parts escaped).
std::string Frame(std::string_view payload);
// Binary data for a packet: '#', '$', '}' and '*' become '}' and the byte XOR 0x20.
std::string EscapeBinary(std::string_view data);
// The reverse; nullopt for a payload that ends inside an escape.
std::optional<std::string> UnescapeBinary(std::string_view data);

// The i386 register file in the order of the target description and of the 'g' packet.
struct RegisterInfo {
  const char* name;
  uint8_t size;  // bytes
  const char* type;
  const char* group;  // null: the general group
};
extern const RegisterInfo kRegisters[];
extern const size_t kRegisterCount;
// The target description (target.xml) naming those registers.
std::string_view TargetDescription();

enum class StopPointKind {
  SoftwareBreak = 0,
  HardwareBreak = 1,
  WriteWatch = 2,
  ReadWatch = 3,
  AccessWatch = 4
};

// Why the CPU stopped, as the stop reply reports it.
struct Stop {
  enum class Reason {
    Signal,
    SoftwareBreak,
    HardwareBreak,
    WriteWatch,
    ReadWatch,
    AccessWatch,
    Exited
  };
  Reason reason = Reason::Signal;
  int signal = kSignalTrap;  // every reason but Exited
  uint32_t address = 0;      // the watched data address
  int exitCode = 0;          // Exited
};
std::string StopReply(const Stop& stop);

// What the commands read and change.
class Target {
 public:
  virtual ~Target() = default;
  // Register `index` of kRegisters, exactly its size in bytes, little-endian.
  virtual std::vector<uint8_t> ReadRegister(size_t index) = 0;
  // Whether the board can take `value` in register `index`; asked of every register of a
  // write before any is written, so that a refused write changes nothing.
  virtual bool AcceptsRegister(size_t index, const std::vector<uint8_t>& value) = 0;
  virtual bool WriteRegister(size_t index, const std::vector<uint8_t>& value) = 0;
  // The readable bytes from `address` on, at most `length`; fewer (or none) where readable
  // memory ends.
  virtual std::vector<uint8_t> ReadMemory(uint32_t address, uint32_t length) = 0;
  // False when any byte may not be written; then nothing is.
  virtual bool WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes) = 0;
  virtual bool InsertStopPoint(StopPointKind kind, uint32_t address, uint32_t length) = 0;
  virtual bool RemoveStopPoint(StopPointKind kind, uint32_t address, uint32_t length) = 0;
};

// What the stub does after answering a command.
enum class Resume { None, Continue, Step, Detach, Kill };

struct Reply {
  std::optional<std::string> payload;  // nothing is sent for continue, step and kill
  Resume resume = Resume::None;
};

// Answers one packet's payload (as the reader delivered it) against the target. `stop`
// answers '?': why the CPU last stopped.
Reply Answer(std::string_view packet, Target& target, const Stop& stop);

}  // namespace emu::gdb
