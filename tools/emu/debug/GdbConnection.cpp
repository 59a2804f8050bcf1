// The socket work of the gdb connection: TCP bound to the loopback interface only, or a Unix
// socket only its user can connect to; every call retried on EINTR.
#include "GdbConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "image/Error.h"

namespace emu::gdb {
namespace {

// Opens a loopback port, takes one client from it and turns the client's byte stream into a queue
// of packets and acknowledgements. The constructor listens, Accept replaces the listening socket
// with the stream, and Receive fills the queue that Take empties. `packets_` counts the queued
// items other than acknowledgements, so code that changes `items_` must keep it in step. Failures
// while connecting throw with the text of errno, while later ones come back as false.
[[noreturn]] void Refuse(const std::string& what) {
  throw image::FormatError("gdb: " + what + " (" + std::strerror(errno) + ")");
}

}  // namespace

Connection::Connection(uint16_t requested) {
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
  // With port 0 the system picks the port at bind, so the real number has to be read back.
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

// The socket is made with mode 0600 from the start (the umask of its bind), so no other user
// can connect in the moment before a chmod would.
Connection::Connection(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    Refuse("a Unix socket's path is 1 to " + std::to_string(sizeof address.sun_path - 1) +
           " bytes long, not " + std::to_string(socketPath.size()) + ": " + socketPath);
  }
  socketPath.copy(address.sun_path, socketPath.size());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) Refuse("cannot open a socket");
  const mode_t umask = ::umask(0177);
  const int bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(umask);
  if (bound != 0)
    Refuse(errno == EADDRINUSE ? socketPath + " exists; name a path that does not"
                               : "cannot make the socket " + socketPath);
  socketPath_ = socketPath;
  if (::listen(listenFd_, 1) != 0) Refuse("cannot listen on " + socketPath);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

std::string Connection::Target() const {
  return socketPath_.empty() ? "127.0.0.1:" + std::to_string(port_) : socketPath_;
}

void Connection::Accept() {
  do fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) Refuse("cannot accept gdb's connection");
  ::close(listenFd_);
  listenFd_ = -1;
  if (!socketPath_.empty()) return;
  int yes = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void Connection::Close() {
  if (!Connected()) return;
  ::close(fd_);
  fd_ = -1;
  items_.clear();
  packets_ = 0;
}

Connection::Item Connection::Take() {
  // The queue must not be empty: callers check Empty first.
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item.kind != Item::Kind::Ack && item.kind != Item::Kind::Nack) --packets_;
  return item;
}

bool Connection::Send(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size() && Connected();) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::SendPacket(const std::string& payload) {
  lastSent_ = Frame(payload);
  return Send(lastSent_);
}

bool Connection::Receive(int waitMs) {
  if (!Connected()) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, waitMs);
  while (ready < 0 && errno == EINTR);
  // A timeout is no failure: the connection stands and nothing was queued.
  if (ready == 0) return true;
  char buffer[4096];
  ssize_t n;
  do n = ::recv(fd_, buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::vector<Item> items;
  // The reader keeps its state between calls, so a packet split over several reads is still put
  // together.
  reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)), items);
  for (Item& i : items) {
    // A flag instead of a queue entry, so a Ctrl-C gets through even when the queue is full.
    if (i.kind == Item::Kind::Interrupt) {
      interrupted_ = true;
    } else if (i.kind == Item::Kind::Ack || i.kind == Item::Kind::Nack) {
      // The stub awaits one per packet it sent; a client that sends more while the boot runs
      // is not heard beyond as many as the packets kept.
      if (items_.size() - packets_ < kMaxQueued) items_.push_back(std::move(i));
    } else if (packets_ < kMaxQueued) {
      ++packets_;
      items_.push_back(std::move(i));
    } else {
      ++dropped_;
    }
  }
  return true;
}

}  // namespace emu::gdb
