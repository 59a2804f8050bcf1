// The gdb stub: the boot stopped before an instruction or at a violation while gdb's commands
// are answered against the guest, resumed when gdb continues or steps.
#include "emu/debug/GdbStub.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "GdbConnection.h"
#include "SessionFolder.h"
#include "StopPoints.h"
#include "emu/debug/FoundationSymbols.h"
#include "emu/debug/GdbProtocol.h"
#include "emu/report/Report.h"
#include "image/Error.h"
#include "image/Hex.h"
#include "image/Te.h"

namespace emu {
namespace {

using gdb::Stop;
using gdb::StopPointKind;
using Item = gdb::Connection::Item;

// Instructions run between two looks for a Ctrl-C from gdb.
constexpr uint32_t kInterruptPollInterval = 1024;
// How long to wait for gdb to acknowledge the exit before closing.
constexpr int kExitAckTimeoutMs = 2000;
// gdb's numbers of the registers that follow the Guest's general ones: st0, then fctrl.
constexpr size_t kFirstFloat = Guest::kRegisterCount;
constexpr size_t kFirstSegment = static_cast<size_t>(Guest::Register::Cs);
static_assert(Guest::kRegisterCount + Guest::kFloatRegisterCount == 32, "the i386 core registers");

// The signal gdb shows for a violation.
int SignalFor(BoardObserver::Fault fault) {
  switch (fault) {
    case BoardObserver::Fault::Instruction:
      return gdb::kSignalIllegal;
    case BoardObserver::Fault::Hang:
      return gdb::kSignalCpuLimit;
    case BoardObserver::Fault::Access:
      break;
  }
  return gdb::kSignalSegv;
}

// A 32-bit register's little-endian bytes as a number.
uint32_t Word(const std::vector<uint8_t>& bytes) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data(), std::min<size_t>(bytes.size(), 4));
  return value;
}

// A path on a line of the gdb command file: as it is where gdb takes the rest of the line
// (`target remote`, `source`: it drops the blanks around it), in double quotes where it splits
// the line into words (`add-symbol-file`).
std::string GdbPath(const std::string& path, bool quoted) {
  if (path.find_first_of("\r\n") != std::string::npos)
    throw image::FormatError(path + ": a path with a line break cannot be given to gdb");
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (!quoted && (blank(path.front()) || blank(path.back())))
    throw image::FormatError("\"" + path + "\": a path that starts or ends with a blank " +
                             "cannot be given to gdb's target remote");
  if (!quoted) return path;
  std::string text = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\"";
}

// The Unix socket's path as gdb is given it, wherever gdb starts: absolute.
std::string SocketPath(const GdbEndpoint& endpoint) {
  return std::filesystem::absolute(endpoint.socketPath).string();
}

// The listening socket `endpoint` names; "unix:" alone: one in the session's folder.
gdb::Connection Listen(const GdbEndpoint& endpoint, SessionFolder& session) {
  if (!endpoint.unixSocket) return gdb::Connection(endpoint.port);
  return gdb::Connection(endpoint.socketPath.empty() ? session.Add("gdb.socket")
                                                     : SocketPath(endpoint));
}

// A console line for gdb to print: the 'O' packet.
std::string ConsoleOutput(const std::string& line) {
  return "O" + image::HexBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

}  // namespace

class GdbStub::Impl : public gdb::Target {
 public:
  Impl(const GdbEndpoint& endpoint, std::ostream& log)
      : log_(log), connection_(Listen(endpoint, session_)) {
    // Only once made: a path where the socket could not be made is not the session's.
    if (endpoint.unixSocket && !endpoint.socketPath.empty()) session_.Remove(SocketPath(endpoint));
    WriteFoundationSymbols(foundationSymbols_);
    WriteFoundationFrameFilter(frameFilter_);
  }

  std::string Target() const { return connection_.Target(); }
  const std::string& CommandFile(const std::optional<GdbModuleSymbols>& module);
  void Accept() { connection_.Accept(); }
  bool Watching() const { return Connected(); }
  const std::vector<DebuggerChange>& Changes() const { return changes_; }
  void Started(Guest& guest);
  void Before(uint32_t pc);
  void Accessed(uint32_t address, uint32_t size, bool write);
  void OnViolation(const std::string& message, BoardObserver::Fault fault);
  void Ended(const Report& report);

  // gdb::Target
  std::vector<uint8_t> ReadRegister(size_t index) override;
  bool AcceptsRegister(size_t index, const std::vector<uint8_t>& value) override;
  bool WriteRegister(size_t index, const std::vector<uint8_t>& value) override;
  std::vector<uint8_t> ReadMemory(uint32_t address, uint32_t length) override;
  bool WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes) override;
  bool InsertStopPoint(StopPointKind kind, uint32_t address, uint32_t length) override {
    return stopPoints_.Insert(kind, address, length);
  }
  bool RemoveStopPoint(StopPointKind kind, uint32_t address, uint32_t length) override {
    return stopPoints_.Remove(kind, address, length);
  }

 private:
  // Stops the CPU here: reports `stop` to gdb if it waits for one, then answers gdb until it
  // resumes, detaches, kills or goes away.
  void StopHere(const Stop& stop);
  // Handles one item gdb sent while the CPU is stopped; true when the CPU runs on.
  bool Handle(const Item& item);
  // Acts on a command's reply; true when the CPU runs on.
  bool Resume(const gdb::Reply& reply);
  // A Ctrl-C gdb sent while the CPU runs.
  bool Interrupted();
  bool Connected() const { return connection_.Connected(); }
  void Send(const std::string& bytes);
  void SendPacket(const std::string& payload);
  // Ends the connection and every stop point: the boot runs on without the debugger.
  void Disconnect(const std::string& why);

  std::ostream& log_;
  SessionFolder session_;  // before the connection, whose socket may lie in it
  gdb::Connection connection_;
  const std::string& foundationSymbols_ = session_.Add("foundation.elf");
  const std::string& frameFilter_ = session_.Add("frames.py");
  std::string commandFile_;
  gdb::StopPoints stopPoints_;
  Guest* guest_ = nullptr;

  bool stepping_ = true;       // stop before the next instruction
  bool awaitingStop_ = false;  // gdb resumed the CPU and waits for a stop reply
  Stop lastStop_{};
  std::vector<DebuggerChange> changes_;
  std::optional<Stop> watchHit_;  // reported before the instruction after the access
  uint32_t sincePoll_ = 0;
};

void GdbStub::Impl::Started(Guest& guest) {
  guest_ = &guest;
  stepping_ = true;
  watchHit_.reset();
}

void GdbStub::Impl::Before(uint32_t pc) {
  if (!Connected()) return;
  if (watchHit_) {
    Stop hit = *watchHit_;
    watchHit_.reset();
    StopHere(hit);
  } else if (stepping_) {
    StopHere({Stop::Reason::Signal, gdb::kSignalTrap});
  } else if (std::optional<Stop> breakpoint = stopPoints_.AtInstruction(pc)) {
    StopHere(*breakpoint);
  } else if (++sincePoll_ >= kInterruptPollInterval) {
    sincePoll_ = 0;
    if (Interrupted()) StopHere({Stop::Reason::Signal, gdb::kSignalInterrupt});
  }
}

bool GdbStub::Impl::Interrupted() {
  if (!connection_.Receive(0)) {
    Disconnect("gdb closed the connection; the boot runs on without it");
    return false;
  }
  if (const size_t dropped = connection_.TakeDropped())
    log_ << "peirun: gdb: dropped " << dropped
         << " packets sent while the boot ran (gdb sends only Ctrl-C then)\n";
  return connection_.TakeInterrupt();
}

// A watched access stops the CPU before the instruction after the one that made it.
void GdbStub::Impl::Accessed(uint32_t address, uint32_t size, bool write) {
  if (!Connected() || watchHit_) return;
  watchHit_ = stopPoints_.AtAccess(address, size, write);
}

void GdbStub::Impl::OnViolation(const std::string& message, BoardObserver::Fault fault) {
  if (!Connected()) return;
  if (awaitingStop_) SendPacket(ConsoleOutput("peirun: " + message + "\n"));
  StopHere({Stop::Reason::Signal, SignalFor(fault)});
}

void GdbStub::Impl::Ended(const Report& report) {
  if (!Connected()) return;
  int unacknowledged = 0;
  if (awaitingStop_) {
    std::string status =
        report.status ? "returned " + image::Hex(*report.status, 8) : "did not return";
    SendPacket(ConsoleOutput("peirun: the module " + status + "\n"));
    SendPacket(gdb::StopReply({Stop::Reason::Exited, 0, 0, ExitStatus(report)}));
    unacknowledged = 2;
  }
  // Close once gdb has both (its acknowledgements: one written to a Unix socket already closed
  // fails gdb's side), or after a while.
  for (int waited = 0; unacknowledged > 0 && waited < kExitAckTimeoutMs && connection_.Receive(100);
       waited += 100)
    while (!connection_.Empty())
      if (connection_.Take().kind == Item::Kind::Ack) --unacknowledged;
  Disconnect("the boot ended");
}

void GdbStub::Impl::StopHere(const Stop& stop) {
  lastStop_ = stop;
  if (awaitingStop_) {
    SendPacket(gdb::StopReply(stop));
    awaitingStop_ = false;
  }
  while (Connected()) {
    if (connection_.Empty() && !connection_.Receive(-1)) {
      Disconnect("gdb closed the connection; the boot runs on without it");
      return;
    }
    while (!connection_.Empty())
      if (Handle(connection_.Take())) return;
  }
}

bool GdbStub::Impl::Handle(const Item& item) {
  switch (item.kind) {
    case Item::Kind::BadChecksum:
      Send("-");
      return false;
    case Item::Kind::Nack:
      if (!connection_.Resend())
        Disconnect("the connection to gdb failed; the boot runs on without it");
      return false;
    case Item::Kind::Oversized:
      Send("+");
      SendPacket(std::string(gdb::kErrorTooLarge));
      return false;
    case Item::Kind::Ack:
    case Item::Kind::Interrupt:  // never queued: Connection::TakeInterrupt
      return false;
    case Item::Kind::Packet:
      break;
  }
  Send("+");
  gdb::Reply reply = gdb::Answer(item.payload, *this, lastStop_);
  if (reply.payload) SendPacket(*reply.payload);
  return Resume(reply);
}

bool GdbStub::Impl::Resume(const gdb::Reply& reply) {
  switch (reply.resume) {
    case gdb::Resume::None:
      return !Connected();
    case gdb::Resume::Continue:
    case gdb::Resume::Step:
      stepping_ = reply.resume == gdb::Resume::Step;
      awaitingStop_ = true;
      connection_.TakeInterrupt();  // one sent while stopped interrupts nothing
      sincePoll_ = 0;
      return true;
    case gdb::Resume::Detach:
      Disconnect("gdb detached; the boot runs on without it");
      return true;
    case gdb::Resume::Kill:
      Disconnect("gdb killed the boot");
      guest_->EndRun("the debugger ended the run");
      return true;
  }
  return true;
}

void GdbStub::Impl::Send(const std::string& bytes) {
  if (!connection_.Send(bytes))
    Disconnect("the connection to gdb failed; the boot runs on without it");
}

void GdbStub::Impl::SendPacket(const std::string& payload) {
  if (!connection_.SendPacket(payload))
    Disconnect("the connection to gdb failed; the boot runs on without it");
}

// The board is told the stub no longer watches instructions or memory, so that the boot runs
// on at the speed it has without the debugger.
void GdbStub::Impl::Disconnect(const std::string& why) {
  if (!Connected()) return;
  connection_.Close();
  stopPoints_.Clear();
  watchHit_.reset();
  log_ << "peirun: gdb: " << why << "\n";
  if (guest_) guest_->WantsChanged();
}

const std::string& GdbStub::Impl::CommandFile(const std::optional<GdbModuleSymbols>& module) {
  std::string text = "target remote " + GdbPath(connection_.Target(), false) + "\n";
  if (module)
    text += "add-symbol-file " + GdbPath(module->elf, true) + " -o " +
            image::SignedHex(module->offset) + "\n";
  text += "add-symbol-file " + GdbPath(foundationSymbols_, true) + "\n" + "source " +
          GdbPath(frameFilter_, false) + "\n";
  if (commandFile_.empty()) commandFile_ = session_.Add("session.gdb");
  image::WriteFile(commandFile_, std::vector<uint8_t>(text.begin(), text.end()));
  return commandFile_;
}

std::vector<uint8_t> GdbStub::Impl::ReadRegister(size_t index) {
  if (index >= kFirstFloat) return guest_->GetFloat(static_cast<int>(index - kFirstFloat));
  const uint32_t value = guest_->Get(static_cast<Guest::Register>(index));
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// The board runs flat protected mode on segments it set up itself and has no descriptor
// tables a new selector could come from: a segment register keeps its value.
bool GdbStub::Impl::AcceptsRegister(size_t index, const std::vector<uint8_t>& value) {
  if (index < kFirstSegment || index >= kFirstFloat || value == ReadRegister(index)) return true;
  log_ << "peirun: gdb: refused to set " << gdb::kRegisters[index].name << " to "
       << image::Hex(Word(value)) << ": the board's segment registers keep their values\n";
  return false;
}

bool GdbStub::Impl::WriteRegister(size_t index, const std::vector<uint8_t>& bytes) {
  if (index >= kFirstSegment && index < kFirstFloat) return true;  // unchanged (AcceptsRegister)
  if (bytes != ReadRegister(index)) changes_.push_back({gdb::kRegisters[index].name, 0, bytes});
  if (index >= kFirstFloat) {
    guest_->SetFloat(static_cast<int>(index - kFirstFloat), bytes);
    return true;
  }
  guest_->Set(static_cast<Guest::Register>(index), Word(bytes));
  return true;
}

std::vector<uint8_t> GdbStub::Impl::ReadMemory(uint32_t address, uint32_t length) {
  return guest_->Inspect(address, length);
}

bool GdbStub::Impl::WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::string where = std::to_string(bytes.size()) + " bytes at " + image::Hex(address, 8);
  if (!guest_->Write(address, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    log_ << "peirun: gdb: refused to write " << where
         << ": the module itself may not write there\n";
    return false;
  }
  log_ << "peirun: gdb: wrote " << where << ": " << image::HexBytes(bytes) << "\n";
  changes_.push_back({"", address, bytes});
  return true;
}

GdbStub::GdbStub(const GdbEndpoint& endpoint, std::ostream& log)
    : impl_(std::make_unique<Impl>(endpoint, log)) {}
GdbStub::~GdbStub() = default;
std::string GdbStub::Target() const { return impl_->Target(); }
const std::string& GdbStub::CommandFile(const std::optional<GdbModuleSymbols>& module) {
  return impl_->CommandFile(module);
}
void GdbStub::Accept() { impl_->Accept(); }
bool GdbStub::WantsInstructions() const { return impl_->Watching(); }
const std::vector<DebuggerChange>& GdbStub::Changes() const { return impl_->Changes(); }
void GdbStub::OnBootStart(Guest& guest) { impl_->Started(guest); }
void GdbStub::OnInstruction(uint32_t pc, Guest&) { impl_->Before(pc); }
void GdbStub::OnMemory(Access access, uint32_t, uint32_t address, uint32_t size, uint64_t) {
  impl_->Accessed(address, size, access == Access::Write);
}
// Device windows are watched through their accesses, which are outside effects.
void GdbStub::OnEvent(size_t, const Event& e, uint32_t) {
  switch (e.kind) {
    case EventKind::MmioRead:
    case EventKind::MmioWrite:
      impl_->Accessed(static_cast<uint32_t>(e.address), e.width / 8u,
                      e.kind == EventKind::MmioWrite);
      break;
    case EventKind::CpuIoMemRead8:
      impl_->Accessed(static_cast<uint32_t>(e.address), 1, false);
      break;
    default:
      break;
  }
}
void GdbStub::OnViolation(const std::string& message, bool, Fault fault) {
  impl_->OnViolation(message, fault);
}
void GdbStub::OnBootEnd(const Report& report) { impl_->Ended(report); }

}  // namespace emu
