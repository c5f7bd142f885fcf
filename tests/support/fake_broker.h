// Test support: a stand-in MQTT 3.1.1 broker on a free loopback port that speaks just enough of
// the protocol for clients to connect, publish and (un)subscribe. It records the topics it was
// asked to subscribe and unsubscribe, and can hold back its subscription acknowledgements so a
// test can keep a subscriber waiting as long as it likes. It delivers nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class FakeBroker {
 public:
  FakeBroker();
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  bool ok() const { return listen_ >= 0; }
  std::string URL() const;  // "tcp://127.0.0.1:<port>"

  // From now on subscriptions are recorded but not acknowledged until ReleaseSubAcks.
  void HoldSubAcks();
  // Acknowledges every held subscription and stops holding.
  void ReleaseSubAcks();

  // Topics in the order the requests arrived.
  std::vector<std::string> Subscribed() const;
  std::vector<std::string> Unsubscribed() const;

 private:
  struct held {
    int fd;
    uint16_t id;
    size_t topics;
  };
  void acceptLoop();
  void serve(int fd);
  // Handles one whole packet; false when the connection is to end.
  bool packet(int fd, uint8_t head, const std::vector<uint8_t>& body);
  void write(int fd, const std::vector<uint8_t>& bytes);

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // every field below, and every write to a client
  bool hold_ = false;
  std::vector<held> held_;
  std::vector<std::string> subscribed_, unsubscribed_;
  std::vector<int> clients_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

}  // namespace qm::test
