#include "support/fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::test {

namespace {

constexpr int kPollMillis = 20;

uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// The topic filters of a SUBSCRIBE (each followed by a QoS byte) or UNSUBSCRIBE body after the
// packet identifier.
std::vector<std::string> topics(const std::vector<uint8_t>& b, bool qos) {
  std::vector<std::string> out;
  for (size_t i = 2; i + 2 <= b.size();) {
    size_t n = u16(b, i);
    i += 2;
    if (i + n > b.size()) break;
    out.emplace_back(b.begin() + i, b.begin() + i + n);
    i += n + (qos ? 1 : 0);
  }
  return out;
}

}  // namespace

FakeBroker::FakeBroker() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return;
  }
  port_ = ntohs(a.sin_port);
  listen_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeBroker::~FakeBroker() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : servers_) t.join();
  if (listen_ >= 0) close(listen_);
}

std::string FakeBroker::URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void FakeBroker::HoldSubAcks() {
  std::lock_guard<std::mutex> lk(mu_);
  hold_ = true;
}

void FakeBroker::ReleaseSubAcks() {
  std::vector<held> list;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = false;
    list.swap(held_);
  }
  for (const auto& h : list) {
    std::vector<uint8_t> ack = {0x90, uint8_t(2 + h.topics), uint8_t(h.id >> 8), uint8_t(h.id)};
    ack.insert(ack.end(), h.topics, 0x01);
    write(h.fd, ack);
  }
}

std::vector<std::string> FakeBroker::Subscribed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return subscribed_;
}

std::vector<std::string> FakeBroker::Unsubscribed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return unsubscribed_;
}

void FakeBroker::write(int fd, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

void FakeBroker::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, kPollMillis) <= 0) continue;
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) continue;
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeBroker::serve(int fd) {
  std::vector<uint8_t> in;
  uint8_t buf[4096];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMillis) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
    // Whole packets: a head byte, the remaining length (1-4 bytes of 7 bits), the body.
    bool more = true;
    while (more) {
      more = false;
      size_t len = 0, i = 1;
      int shift = 0;
      bool complete = false;
      while (i < in.size() && i <= 4) {
        len |= size_t(in[i] & 0x7f) << shift;
        shift += 7;
        if (!(in[i++] & 0x80)) {
          complete = true;
          break;
        }
      }
      if (!complete || in.size() < i + len) break;
      std::vector<uint8_t> body(in.begin() + i, in.begin() + i + len);
      uint8_t head = in[0];
      in.erase(in.begin(), in.begin() + i + len);
      if (!packet(fd, head, body)) {
        close(fd);
        return;
      }
      more = true;
    }
  }
  close(fd);
}

bool FakeBroker::packet(int fd, uint8_t head, const std::vector<uint8_t>& body) {
  switch (head >> 4) {
    case 1:  // CONNECT: accepted, no session present
      write(fd, {0x20, 0x02, 0x00, 0x00});
      return true;
    case 3: {  // PUBLISH: acknowledged at QoS 1, otherwise dropped
      int qos = (head >> 1) & 3;
      if (qos == 1 && body.size() >= 2) {
        size_t at = 2 + u16(body, 0);
        if (at + 2 <= body.size()) write(fd, {0x40, 0x02, body[at], body[at + 1]});
      }
      return true;
    }
    case 8: {  // SUBSCRIBE
      if (body.size() < 2) return false;
      auto list = topics(body, true);
      uint16_t id = u16(body, 0);
      bool hold;
      {
        std::lock_guard<std::mutex> lk(mu_);
        subscribed_.insert(subscribed_.end(), list.begin(), list.end());
        hold = hold_;
        if (hold) held_.push_back({fd, id, list.size()});
      }
      if (!hold) {
        std::vector<uint8_t> ack = {0x90, uint8_t(2 + list.size()), body[0], body[1]};
        ack.insert(ack.end(), list.size(), 0x01);
        write(fd, ack);
      }
      return true;
    }
    case 10: {  // UNSUBSCRIBE
      if (body.size() < 2) return false;
      auto list = topics(body, false);
      {
        std::lock_guard<std::mutex> lk(mu_);
        unsubscribed_.insert(unsubscribed_.end(), list.begin(), list.end());
      }
      write(fd, {0xB0, 0x02, body[0], body[1]});
      return true;
    }
    case 12:  // PINGREQ
      write(fd, {0xD0, 0x00});
      return true;
    case 14:  // DISCONNECT
      return false;
    default:
      return true;
  }
}

}  // namespace qm::test
