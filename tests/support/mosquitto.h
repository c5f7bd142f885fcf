// Test support: a certificate authority of the test's own and a mosquitto broker on free
// loopback ports, with a plain TCP listener and optionally TLS and WebSocket-over-TLS listeners.
// The broker reads only the configuration the fixture writes; it can be stopped and started
// again on the same ports.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace qm::test {

// A throw-away CA made with the openssl tool; it signs server certificates.
class TestCA {
 public:
  TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  bool ok() const { return ok_; }
  // The CA certificate (PEM): what clients are to trust.
  std::string CertFile() const { return dir_ / "ca.crt"; }

  struct Issued {
    std::string certFile;  // empty when openssl failed
    std::string keyFile;
  };
  // A new server key and certificate named `name` (a file-name stem unique in this CA) for the
  // subject alternative names `sans` (openssl's form).
  Issued IssueServer(const std::string& name, const std::string& sans = "DNS:localhost,IP:127.0.0.1") const;

 private:
  TempDir dir_;
  bool ok_ = false;
};

struct MosquittoOptions {
  bool tls = false;         // a TLS listener
  bool websockets = false;  // a WebSocket listener behind TLS
  // Signs the server certificate; when null and TLS is wanted the broker makes its own CA.
  const TestCA* ca = nullptr;
  // The names the server certificate is for.
  std::string serverNames = "DNS:localhost,IP:127.0.0.1";
  // The broker writes without waiting to gather small packets (each small reply otherwise
  // waits out the peer's delayed acknowledgement, some 40 ms).
  bool tcpNoDelay = true;
  // Lines appended to the generated configuration (limits, log types, ...).
  std::string extraConfig;
};

class Mosquitto {
 public:
  explicit Mosquitto(MosquittoOptions opts = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Started and accepting on every listener.
  bool ok() const { return ok_; }

  int tcpPort() const { return tcpPort_; }
  int tlsPort() const { return tlsPort_; }  // 0 without TLS
  int wssPort() const { return wssPort_; }  // 0 without WebSockets

  std::string TCPURL() const;  // "tcp://127.0.0.1:<port>"
  std::string TLSURL() const;  // "ssl://127.0.0.1:<port>", empty without TLS
  std::string WSSURL() const;  // "wss://127.0.0.1:<port>", empty without WebSockets
  // The certificate of the CA that signed the server certificate; empty without TLS.
  std::string CAFile() const;

  // Stops the broker (SIGTERM) and waits for it to go.
  void Stop();
  // Starts it again on the same ports with the same configuration; true once it accepts.
  bool Start();
  bool Running();

  // What the broker logged so far (for failure messages).
  std::string Log() const;

 private:
  bool startOnce();
  void writeConfig();

  MosquittoOptions opts_;
  TempDir dir_;
  std::unique_ptr<TestCA> ownCA_;
  std::string caFile_;
  std::string certFile_;
  std::string keyFile_;
  int tcpPort_ = 0;
  int tlsPort_ = 0;
  int wssPort_ = 0;
  Child child_;
  bool ok_ = false;
};

}  // namespace qm::test
