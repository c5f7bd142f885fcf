// Test support: a TURN server (coturn) of the test's own on free ports, with one test user,
// listening for TURN over UDP and TCP on one port and over TLS on another (with a self-signed
// certificate made for it). It listens and relays on one address: loopback by default, or one
// of the test network namespace's veth addresses for clients whose sockets send through their
// interface (libnice's do, so they cannot reach loopback).
#pragma once

#include <string>

#include "support/process.h"

namespace qm::test {

class Coturn {
 public:
  static constexpr const char* kUser = "relay-user";
  static constexpr const char* kPassword = "relay-test-password";

  explicit Coturn(std::string address = "127.0.0.1");
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  // "turn:ADDRESS:P?transport=udp", "...tcp", and "turns:ADDRESS:T?transport=tcp".
  std::string UDPURL() const;
  std::string TCPURL() const;
  std::string TLSURL() const;
  std::string Log() const;

 private:
  std::string address_;
  TempDir dir_;
  Child child_;
  int port_ = 0;
  int tlsPort_ = 0;
  bool ok_ = false;
};

}  // namespace qm::test
