// The stub's one connection to gdb: a listening socket (TCP on 127.0.0.1, or a Unix socket of
// mode 0600), the accepted stream, the
// packets and acknowledgements read from it, queued in arrival order (at most kMaxQueued of
// each: gdb waits for each reply, so more is a client that does not, and the rest is
// dropped), and whether a Ctrl-C came.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "emu/debug/GdbProtocol.h"

namespace emu::gdb {

class Connection {
 public:
  using Item = PacketReader::Item;
  static constexpr size_t kMaxQueued = 64;

  // Listens on 127.0.0.1:port (0: a free port the system picks), or, given a socket path, on
  // a Unix socket made there with mode 0600 (never over a file that exists) and removed with
  // the connection. Throws image::FormatError when the port or the path cannot be had.
  explicit Connection(uint16_t port);
  explicit Connection(const std::string& socketPath);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint16_t Port() const { return port_; }
  // What gdb's `target remote` names: 127.0.0.1:PORT or the socket's path.
  std::string Target() const;
  // Waits for gdb to connect; the listening socket is closed then.
  void Accept();
  bool Connected() const { return fd_ >= 0; }
  void Close();

  // Sends bytes as they are; false when the connection failed (and is closed).
  bool Send(const std::string& bytes);
  // Frames and sends a packet, kept for a resend.
  bool SendPacket(const std::string& payload);
  bool Resend() { return Send(lastSent_); }
  // Reads what gdb sent into the queue; false when the connection ended. `waitMs` -1 waits
  // for data, 0 only takes what is there.
  bool Receive(int waitMs);
  bool Empty() const { return items_.empty(); }
  // The oldest item, taken off the queue.
  Item Take();
  // Whether a Ctrl-C came since the last call.
  bool TakeInterrupt() { return std::exchange(interrupted_, false); }
  // Items dropped because the queue was full, since the last call.
  size_t TakeDropped() { return std::exchange(dropped_, 0); }

 private:
  uint16_t port_ = 0;
  std::string socketPath_;
  int listenFd_ = -1;
  int fd_ = -1;
  PacketReader reader_;
  std::deque<Item> items_;
  size_t packets_ = 0;  // items_ that are not acknowledgements
  bool interrupted_ = false;
  size_t dropped_ = 0;
  std::string lastSent_;
};

}  // namespace emu::gdb
