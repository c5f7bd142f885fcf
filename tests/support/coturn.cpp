#include "support/coturn.h"

#include <chrono>
#include <random>

namespace qm::test {
Coturn::Coturn(std::string address) : address_(std::move(address)) {
  std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  RunResult made = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + address_});
  if (made.status != 0) return;
  port_ = FreePort();
  tlsPort_ = FreePort();
  // A relay port range of its own, so servers of tests that run at once seldom meet.
  std::mt19937 rng(std::random_device{}());
  int lo = 20000 + static_cast<int>(rng() % 400) * 100;
  child_ = Child({"turnserver", "-n", "--no-cli", "--listening-ip=" + address_, "--relay-ip=" + address_,
                  "--listening-port=" + std::to_string(port_), "--tls-listening-port=" + std::to_string(tlsPort_),
                  "--min-port=" + std::to_string(lo), "--max-port=" + std::to_string(lo + 99), "--lt-cred-mech",
                  "--realm=quillomar.test", std::string("--user=") + kUser + ":" + kPassword, "--fingerprint",
                  "--allow-loopback-peers", "--no-multicast-peers", "--no-dtls", "--cert=" + cert, "--pkey=" + key,
                  "--log-file=stdout", "--simple-log", "--pidfile=" + dir_ / "turnserver.pid"},
                 {}, dir_ / "turnserver.log");
  ok_ = WaitForPort(address_, port_, std::chrono::seconds(10)) && WaitForPort(address_, tlsPort_, std::chrono::seconds(10));
}

Coturn::~Coturn() { child_.Stop(); }

std::string Coturn::UDPURL() const { return "turn:" + address_ + ":" + std::to_string(port_) + "?transport=udp"; }
std::string Coturn::TCPURL() const { return "turn:" + address_ + ":" + std::to_string(port_) + "?transport=tcp"; }
std::string Coturn::TLSURL() const { return "turns:" + address_ + ":" + std::to_string(tlsPort_) + "?transport=tcp"; }
std::string Coturn::Log() const { return ReadFile(dir_ / "turnserver.log"); }

}  // namespace qm::test
