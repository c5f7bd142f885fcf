// Test support: a cpp-httplib server on a free loopback port, over HTTPS with a certificate from
// a CA made for it, or over plain HTTP; the fakes of the outside services are built on it.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "support/mosquitto.h"

namespace qm::test {

class HttplibSite {
 public:
  // `name` names the certificate; `threads` bounds the requests answered at once (each long
  // or stalled answer holds one).
  HttplibSite(bool tls, const std::string& name, size_t threads);
  ~HttplibSite() { Stop(); }
  HttplibSite(const HttplibSite&) = delete;
  HttplibSite& operator=(const HttplibSite&) = delete;

  // Null when the server could not be made. Routes go on it before Start.
  httplib::Server* server() { return server_.get(); }
  // Binds to a free port on 127.0.0.1 and serves on a thread of its own; true once it accepts.
  bool Start();
  // Stops serving and waits for the thread (harmless when repeated).
  void Stop();

  int port() const { return port_; }
  // "https://127.0.0.1:P" or "http://127.0.0.1:P".
  std::string URL() const;
  // The CA certificate to trust; empty for plain HTTP.
  std::string CAFile() const { return ca_ ? ca_->CertFile() : ""; }

 private:
  bool tls_;
  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace qm::test
