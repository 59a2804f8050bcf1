#include "emu/debug/GdbStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include "emu/debug/GdbProtocol.h"
#include "emu/report/Report.h"
#include "image/Address.h"
#include "image/Error.h"
#include "image/Hex.h"

namespace emu {
namespace {

using gdb::Stop;
using gdb::StopPointKind;

// Instructions run between two looks for a Ctrl-C from gdb.
constexpr uint32_t kInterruptPollInterval = 1024;
// How long to wait for gdb to acknowledge the exit before closing.
constexpr int kExitAckTimeoutMs = 2000;
// gdb's numbers of the registers that follow the Guest's general ones: st0, then fctrl.
constexpr size_t kFirstFloat = Guest::kRegisterCount;
static_assert(Guest::kRegisterCount + Guest::kFloatRegisterCount == 32, "the i386 core registers");

// The signal gdb shows for a violation.
int SignalFor(const std::string& violation) {
  if (violation.starts_with("privileged instruction") || violation.starts_with("CPU fault"))
    return gdb::kSignalIllegal;
  if (violation.starts_with("instruction budget")) return gdb::kSignalCpuLimit;
  return gdb::kSignalSegv;
}

// A console line for gdb to print: the 'O' packet.
std::string ConsoleOutput(const std::string& line) {
  return "O" + image::HexBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

[[noreturn]] void Refuse(const std::string& what) {
  throw image::FormatError("gdb: " + what + " (" + std::strerror(errno) + ")");
}

}  // namespace

class GdbStub::Impl : public gdb::Target {
 public:
  Impl(uint16_t port, std::ostream& log);
  ~Impl() override;

  uint16_t port = 0;
  void Accept();
  void Started(Guest& guest);
  void Before(uint32_t pc);
  void Accessed(uint32_t address, uint32_t size, bool write);
  void OnViolation(const std::string& message);
  void Ended(const Report& report);

  // gdb::Target
  std::vector<uint8_t> ReadRegister(size_t index) override;
  bool WriteRegister(size_t index, const std::vector<uint8_t>& value) override;
  std::vector<uint8_t> ReadMemory(uint32_t address, uint32_t length) override;
  bool WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes) override;
  bool InsertStopPoint(StopPointKind kind, uint32_t address, uint32_t length) override;
  bool RemoveStopPoint(StopPointKind kind, uint32_t address, uint32_t length) override;

 private:
  struct Watch {
    StopPointKind kind;
    uint32_t address;
    uint32_t length;
    bool operator==(const Watch&) const = default;
  };
  using Item = gdb::PacketReader::Item;

  // Stops the CPU here: reports `stop` to gdb if it waits for one, then answers gdb until it
  // resumes, detaches, kills or goes away.
  void StopHere(const Stop& stop);
  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  void SendPacket(const std::string& payload);
  // Reads what gdb sent into the queue; false when the connection ended. `waitMs` -1 waits
  // for data, 0 only takes what is there.
  bool Receive(int waitMs);
  // Ends the connection and every stop point: the boot runs on without the debugger.
  void Disconnect(const std::string& why);

  std::ostream& log_;
  int listenFd_ = -1;
  int fd_ = -1;
  gdb::PacketReader reader_;
  std::deque<Item> items_;
  std::string lastSent_;
  Guest* guest_ = nullptr;

  bool stepping_ = true;       // stop before the next instruction
  bool awaitingStop_ = false;  // gdb resumed the CPU and waits for a stop reply
  Stop lastStop_{};
  std::optional<Stop> watchHit_;  // reported before the instruction after the access
  std::unordered_set<uint32_t> softwareBreaks_, hardwareBreaks_;
  std::vector<Watch> watches_;
  uint32_t sincePoll_ = 0;
};

GdbStub::Impl::Impl(uint16_t requested, std::ostream& log) : log_(log) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) Refuse("cannot open a socket");
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(requested);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never another interface
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 1) != 0)
    Refuse("cannot listen on 127.0.0.1:" + std::to_string(requested));
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
}

GdbStub::Impl::~Impl() {
  if (fd_ >= 0) ::close(fd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

void GdbStub::Impl::Accept() {
  do fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) Refuse("cannot accept gdb's connection");
  ::close(listenFd_);
  listenFd_ = -1;
  int yes = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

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
  } else if (softwareBreaks_.contains(pc)) {
    StopHere({Stop::Reason::SoftwareBreak, gdb::kSignalTrap});
  } else if (hardwareBreaks_.contains(pc)) {
    StopHere({Stop::Reason::HardwareBreak, gdb::kSignalTrap});
  } else if (++sincePoll_ >= kInterruptPollInterval) {
    sincePoll_ = 0;
    if (!Receive(0)) return;
    const size_t before = items_.size();
    std::erase_if(items_, [](const Item& i) { return i.kind == Item::Kind::Interrupt; });
    if (items_.size() != before) StopHere({Stop::Reason::Signal, gdb::kSignalInterrupt});
  }
}

// A watched access stops the CPU before the instruction after the one that made it.
void GdbStub::Impl::Accessed(uint32_t address, uint32_t size, bool write) {
  if (!Connected() || watchHit_) return;
  for (const Watch& w : watches_) {
    if (uint64_t{address} + size <= w.address || address >= uint64_t{w.address} + w.length)
      continue;
    if (w.kind == StopPointKind::WriteWatch && !write) continue;
    if (w.kind == StopPointKind::ReadWatch && write) continue;
    const Stop::Reason reason = w.kind == StopPointKind::WriteWatch  ? Stop::Reason::WriteWatch
                                : w.kind == StopPointKind::ReadWatch ? Stop::Reason::ReadWatch
                                                                     : Stop::Reason::AccessWatch;
    watchHit_ = Stop{reason, gdb::kSignalTrap, w.address};
    return;
  }
}

void GdbStub::Impl::OnViolation(const std::string& message) {
  if (!Connected()) return;
  if (awaitingStop_) SendPacket(ConsoleOutput("peirun: " + message + "\n"));
  StopHere({Stop::Reason::Signal, SignalFor(message)});
}

void GdbStub::Impl::Ended(const Report& report) {
  if (!Connected()) return;
  if (awaitingStop_) {
    std::string status =
        report.status ? "returned " + image::Hex(*report.status, 8) : "did not return";
    SendPacket(ConsoleOutput("peirun: the module " + status + "\n"));
    SendPacket(gdb::StopReply({Stop::Reason::Exited, 0, 0, ExitStatus(report)}));
  }
  // Close once gdb has the exit (its acknowledgement), or after a while.
  for (int waited = 0; waited < kExitAckTimeoutMs && Receive(100); waited += 100)
    if (std::any_of(items_.begin(), items_.end(),
                    [](const Item& i) { return i.kind == Item::Kind::Ack; }))
      break;
  Disconnect("the boot ended");
}

void GdbStub::Impl::StopHere(const Stop& stop) {
  lastStop_ = stop;
  if (awaitingStop_) {
    SendPacket(gdb::StopReply(stop));
    awaitingStop_ = false;
  }
  while (Connected()) {
    if (items_.empty() && !Receive(-1)) {
      Disconnect("gdb closed the connection; the boot runs on without it");
      return;
    }
    while (!items_.empty()) {
      Item item = std::move(items_.front());
      items_.pop_front();
      switch (item.kind) {
        case Item::Kind::BadChecksum:
          Send("-");
          continue;
        case Item::Kind::Nack:
          Send(lastSent_);
          continue;
        case Item::Kind::Oversized:
          Send("+");
          SendPacket(std::string(gdb::kErrorTooLarge));
          continue;
        case Item::Kind::Ack:
        case Item::Kind::Interrupt:  // the CPU is stopped already
          continue;
        case Item::Kind::Packet:
          break;
      }
      Send("+");
      gdb::Reply reply = gdb::Answer(item.payload, *this, lastStop_);
      if (reply.payload) SendPacket(*reply.payload);
      switch (reply.resume) {
        case gdb::Resume::None:
          continue;
        case gdb::Resume::Continue:
        case gdb::Resume::Step:
          stepping_ = reply.resume == gdb::Resume::Step;
          awaitingStop_ = true;
          sincePoll_ = 0;
          return;
        case gdb::Resume::Detach:
          Disconnect("gdb detached; the boot runs on without it");
          return;
        case gdb::Resume::Kill:
          Disconnect("gdb killed the boot");
          guest_->EndRun("the debugger ended the run");
          return;
      }
    }
  }
}

void GdbStub::Impl::Send(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size() && Connected();) {
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Disconnect("the connection to gdb failed; the boot runs on without it");
      return;
    }
    at += static_cast<size_t>(n);
  }
}

void GdbStub::Impl::SendPacket(const std::string& payload) {
  lastSent_ = gdb::Frame(payload);
  Send(lastSent_);
}

bool GdbStub::Impl::Receive(int waitMs) {
  if (!Connected()) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, waitMs);
  while (ready < 0 && errno == EINTR);
  if (ready == 0) return true;
  char buffer[4096];
  ssize_t n;
  do n = ::recv(fd_, buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::vector<Item> items;
  reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)), items);
  for (Item& i : items) items_.push_back(std::move(i));
  return true;
}

void GdbStub::Impl::Disconnect(const std::string& why) {
  if (!Connected()) return;
  ::close(fd_);
  fd_ = -1;
  items_.clear();
  softwareBreaks_.clear();
  hardwareBreaks_.clear();
  watches_.clear();
  watchHit_.reset();
  log_ << "peirun: gdb: " << why << "\n";
}

std::vector<uint8_t> GdbStub::Impl::ReadRegister(size_t index) {
  if (index >= kFirstFloat) return guest_->GetFloat(static_cast<int>(index - kFirstFloat));
  const uint32_t value = guest_->Get(static_cast<Guest::Register>(index));
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

bool GdbStub::Impl::WriteRegister(size_t index, const std::vector<uint8_t>& bytes) {
  if (index >= kFirstFloat) {
    guest_->SetFloat(static_cast<int>(index - kFirstFloat), bytes);
    return true;
  }
  uint32_t value = 0;
  std::memcpy(&value, bytes.data(), std::min<size_t>(bytes.size(), 4));
  guest_->Set(static_cast<Guest::Register>(index), value);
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
  return true;
}

bool GdbStub::Impl::InsertStopPoint(StopPointKind kind, uint32_t address, uint32_t length) {
  switch (kind) {
    case StopPointKind::SoftwareBreak:
      softwareBreaks_.insert(address);
      return true;
    case StopPointKind::HardwareBreak:
      hardwareBreaks_.insert(address);
      return true;
    default:
      if (uint64_t{address} + length > image::kAddressSpace) return false;
      watches_.push_back({kind, address, length});
      return true;
  }
}

bool GdbStub::Impl::RemoveStopPoint(StopPointKind kind, uint32_t address, uint32_t length) {
  switch (kind) {
    case StopPointKind::SoftwareBreak:
      return softwareBreaks_.erase(address) == 1;
    case StopPointKind::HardwareBreak:
      return hardwareBreaks_.erase(address) == 1;
    default: {
      auto it = std::find(watches_.begin(), watches_.end(), Watch{kind, address, length});
      if (it == watches_.end()) return false;
      watches_.erase(it);
      return true;
    }
  }
}

GdbStub::GdbStub(uint16_t port, std::ostream& log) : impl_(std::make_unique<Impl>(port, log)) {}
GdbStub::~GdbStub() = default;
uint16_t GdbStub::Port() const { return impl_->port; }
void GdbStub::Accept() { impl_->Accept(); }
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
void GdbStub::OnViolation(const std::string& message, bool) { impl_->OnViolation(message); }
void GdbStub::OnBootEnd(const Report& report) { impl_->Ended(report); }

}  // namespace emu
