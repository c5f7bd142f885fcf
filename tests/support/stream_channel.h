// Test support: whole messages over a connected stream socket ([u32 length][message]), so that
// two processes can stand in for the two ends of a session's data channel. The socket's own
// buffer bounds what is in flight: Send waits when it is full, and Buffered is what the kernel
// still holds unsent. The connection ends (Done) when either side closes or its process dies.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"
#include "base/signal.h"

namespace qm::test {

class StreamChannel {
 public:
  static constexpr uint32_t kMaxMessage = 32u << 20;

  explicit StreamChannel(int fd) : fd_(fd) {}
  ~StreamChannel() {
    Close();
    Wait();
    ::close(fd_);
  }
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;

  // Connects to a listening Unix socket; -1 on failure.
  static int Dial(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Reads messages on a thread of its own and hands each to `handler`.
  void Start(std::function<void(const Bytes&)> handler) {
    reader_ = std::thread([this, handler = std::move(handler)] {
      for (;;) {
        uint8_t head[4];
        if (!readFull(head, 4)) break;
        uint32_t n = GetU32(head);
        if (n > kMaxMessage) break;
        Bytes msg(n);
        if (!readFull(msg.data(), n)) break;
        handler(msg);
      }
      Close();
    });
  }

  Error Send(std::span<const uint8_t> m) {
    std::lock_guard<std::mutex> lk(wmu_);
    if (done_.Closed()) return Error::New("connection closed");
    Bytes head;
    PutU32(head, static_cast<uint32_t>(m.size()));
    if (!writeFull(head.data(), head.size()) || !writeFull(m.data(), m.size())) {
      Close();
      return Error::New("connection closed");
    }
    return {};
  }

  int64_t Buffered() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : 0;
  }

  Signal Done() const { return done_; }

  void Close() {
    if (done_.Close()) ::shutdown(fd_, SHUT_RDWR);
  }

  // Joins the reading thread: after Close, no handler runs any more.
  void Wait() {
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

 private:
  bool readFull(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool writeFull(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  int fd_;
  std::mutex wmu_;
  Signal done_;
  std::thread reader_;
};

}  // namespace qm::test
