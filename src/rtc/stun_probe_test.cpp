// Choosing the STUN server: fake servers on loopback that answer rightly, wrongly, late or never.
#include "rtc/stun_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "support/eventually.h"

namespace qm::rtc {
namespace {

using namespace std::chrono_literals;

// What a fake server sends back for its n-th request (counting from 0); nothing for silence.
using Reply = std::function<std::optional<Bytes>(const Bytes& request, int n)>;

class FakeServer {
 public:
  explicit FakeServer(Reply reply) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int n = 0;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t got = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got <= 0) continue;
        ++requests_;
        if (auto r = reply(Bytes(buf, buf + got), n++)) {
          sendto(fd_, r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
      }
    });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  StunServer address() const { return {"127.0.0.1", static_cast<uint16_t>(port_)}; }
  int requests() const { return requests_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A response of `type` to `request` with one XOR-MAPPED-ADDRESS-sized attribute.
Bytes response(const Bytes& request, uint16_t type) {
  Bytes r(request.begin(), request.begin() + 20);
  r[0] = static_cast<uint8_t>(type >> 8);
  r[1] = static_cast<uint8_t>(type);
  r[2] = 0;
  r[3] = 12;
  Bytes attr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 0x5e, 0x12, 0xa4, 0x43};
  r.insert(r.end(), attr.begin(), attr.end());
  return r;
}

Reply success() {
  return [](const Bytes& req, int) -> std::optional<Bytes> { return response(req, 0x0101); };
}
Reply silence() {
  return [](const Bytes&, int) -> std::optional<Bytes> { return std::nullopt; };
}

TEST(StunProbeTest, TheFirstServerToAnswerWithSuccessIsChosen) {
  struct Case {
    const char* name;
    std::vector<Reply> servers;
    int chosen;
  };
  auto mangled = [](std::function<void(Bytes&)> f) {
    return [f](const Bytes& req, int) -> std::optional<Bytes> {
      Bytes r = response(req, 0x0101);
      f(r);
      return r;
    };
  };
  std::vector<Case> cases = {
      {"one that answers", {success()}, 0},
      {"a silent one, then one that answers", {silence(), success()}, 1},
      {"an error response is no answer", {[](const Bytes& req, int) -> std::optional<Bytes> {
                                            return response(req, 0x0111);
                                          },
                                          success()},
       1},
      {"another transaction is no answer", {mangled([](Bytes& r) { r[19] ^= 1; }), success()}, 1},
      {"a wrong cookie is no answer", {mangled([](Bytes& r) { r[4] ^= 1; }), success()}, 1},
      {"a length that does not fit is no answer", {mangled([](Bytes& r) { r[3] = 16; }), success()}, 1},
      {"a cut header is no answer", {mangled([](Bytes& r) { r.resize(19); }), success()}, 1},
      {"one that drops the first request answers the next",
       {[](const Bytes& req, int n) -> std::optional<Bytes> {
         if (n == 0) return std::nullopt;
         return response(req, 0x0101);
       }},
       0},
      {"none answers", {silence(), silence()}, -1},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<FakeServer>> servers;
    std::vector<StunServer> addresses;
    for (const Reply& r : c.servers) {
      servers.push_back(std::make_unique<FakeServer>(r));
      addresses.push_back(servers.back()->address());
    }
    auto ctx = Context::Background().WithTimeout(1500ms);
    EXPECT_EQ(FirstToAnswer(addresses, ctx), c.chosen) << c.name;
    // Every server was asked, not only the first (a server may read its request only after
    // another one's answer ended the probe).
    for (auto& s : servers) EXPECT_TRUE(test::Eventually([&] { return s->requests() >= 1; }, 2s)) << c.name;
  }
}

TEST(StunProbeTest, WaitsNoLongerThanItsContext) {
  FakeServer silent(silence());
  auto ctx = Context::Background().WithTimeout(300ms);
  auto start = SteadyClock::now();
  EXPECT_EQ(FirstToAnswer({silent.address(), {"not an address", 3478}}, ctx), -1);
  EXPECT_LT(SteadyClock::now() - start, 1s);
  // Sent again while nobody answered: at 0 and 250 ms.
  EXPECT_TRUE(test::Eventually([&] { return silent.requests() >= 2; }, 2s)) << silent.requests();
}

}  // namespace
}  // namespace qm::rtc
