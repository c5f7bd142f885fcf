#include "rtc/stun_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qm::rtc {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeader = 20;
constexpr auto kFirstRetransmit = std::chrono::milliseconds(250);
constexpr auto kSlice = std::chrono::milliseconds(50);  // how soon a cancelled context is seen

using TransactionID = std::array<uint8_t, 12>;

std::array<uint8_t, kHeader> request(const TransactionID& id) {
  std::array<uint8_t, kHeader> m{};
  m[0] = kBindingRequest >> 8;
  m[1] = kBindingRequest & 0xff;
  // Length 0: no attributes.
  m[4] = kMagicCookie >> 24;
  m[5] = (kMagicCookie >> 16) & 0xff;
  m[6] = (kMagicCookie >> 8) & 0xff;
  m[7] = kMagicCookie & 0xff;
  std::memcpy(m.data() + 8, id.data(), id.size());
  return m;
}

// A success response to `id`: the header is all that counts, and its length must fit.
bool answers(const uint8_t* p, size_t n, const TransactionID& id) {
  if (n < kHeader) return false;
  uint16_t type = static_cast<uint16_t>(p[0] << 8 | p[1]);
  size_t len = static_cast<size_t>(p[2] << 8 | p[3]);
  uint32_t cookie = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                    static_cast<uint32_t>(p[6]) << 8 | p[7];
  return type == kBindingSuccess && cookie == kMagicCookie && len % 4 == 0 && kHeader + len == n &&
         std::memcmp(p + 8, id.data(), id.size()) == 0;
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  TransactionID id{};
};

bool toAddress(const StunServer& s, Target* t) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&t->addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&t->addr);
  if (inet_pton(AF_INET, s.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(s.port);
    t->len = sizeof *v4;
  } else if (inet_pton(AF_INET6, s.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(s.port);
    t->len = sizeof *v6;
  } else {
    return false;
  }
  t->family = t->addr.ss_family;
  return true;
}

class Socket {
 public:
  explicit Socket(int family) : fd_(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int FirstToAnswer(const std::vector<StunServer>& servers, const Context& ctx) {
  std::vector<Target> targets(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    if (!toAddress(servers[i], &targets[i])) targets[i].family = 0;
    randombytes_buf(targets[i].id.data(), targets[i].id.size());
  }
  Socket v4(AF_INET), v6(AF_INET6);
  auto sendAll = [&] {
    for (const Target& t : targets) {
      int fd = t.family == AF_INET ? v4.fd() : t.family == AF_INET6 ? v6.fd() : -1;
      if (fd < 0) continue;
      auto m = request(t.id);
      sendto(fd, m.data(), m.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&t.addr), t.len);
    }
  };
  sendAll();
  auto interval = kFirstRetransmit;
  TimePoint next = SteadyClock::now() + interval;
  uint8_t buf[1500];
  while (!ctx.IsDone()) {
    TimePoint now = SteadyClock::now();
    if (now >= next) {
      sendAll();
      interval *= 2;
      next = now + interval;
    }
    auto wait = std::min<SteadyClock::duration>(next - now, kSlice);
    pollfd fds[2] = {{v4.fd(), POLLIN, 0}, {v6.fd(), POLLIN, 0}};
    int timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (poll(fds, 2, timeoutMs) <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & POLLIN)) continue;
      for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) break;  // drained (or an ICMP error from a closed port: ignored)
        for (size_t i = 0; i < targets.size(); ++i) {
          if (answers(buf, static_cast<size_t>(n), targets[i].id)) return static_cast<int>(i);
        }
      }
    }
  }
  return -1;
}

}  // namespace qm::rtc
