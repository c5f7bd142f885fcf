#include "support/mosquitto.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace qm::test {

namespace {

using namespace std::chrono_literals;

bool openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {}, "", std::chrono::seconds(60)).status == 0;
}

std::string currentUser() {
  if (passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  return "root";
}

}  // namespace

TestCA::TestCA() {
  // EC keys keep the fixture fast; the extensions are given here so the system's openssl
  // configuration cannot change what the CA is.
  ok_ = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", dir_ / "ca.key", "-out", dir_ / "ca.crt", "-days", "2", "-subj", "/CN=quillomar test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCA::Issued TestCA::IssueServer(const std::string& name, const std::string& sans) const {
  Issued out;
  if (!ok_) return out;
  std::string key = dir_ / (name + ".key"), csr = dir_ / (name + ".csr"), crt = dir_ / (name + ".crt"),
              ext = dir_ / (name + ".ext");
  WriteFile(ext,
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=" + sans + "\n");
  if (!openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                "-out", csr, "-subj", "/CN=localhost"})) {
    return out;
  }
  if (!openssl({"x509", "-req", "-in", csr, "-CA", dir_ / "ca.crt", "-CAkey", dir_ / "ca.key", "-CAcreateserial",
                "-out", crt, "-days", "2", "-extfile", ext})) {
    return out;
  }
  out.certFile = crt;
  out.keyFile = key;
  return out;
}

Mosquitto::Mosquitto(MosquittoOptions opts) : opts_(std::move(opts)) {
  bool tls = opts_.tls || opts_.websockets;
  if (tls) {
    const TestCA* ca = opts_.ca;
    if (!ca) {
      ownCA_ = std::make_unique<TestCA>();
      ca = ownCA_.get();
    }
    auto issued =
        ca->IssueServer("broker-" + std::to_string(getpid()) + "-" + std::to_string(FreePort()), opts_.serverNames);
    if (issued.certFile.empty()) return;
    caFile_ = ca->CertFile();
    certFile_ = issued.certFile;
    keyFile_ = issued.keyFile;
  }
  // The ports were free a moment ago; another test may take one first, so a failed start picks again.
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
    tcpPort_ = FreePort();
    tlsPort_ = opts_.tls ? FreePort() : 0;
    wssPort_ = opts_.websockets ? FreePort() : 0;
    writeConfig();
    ok_ = startOnce();
  }
}

Mosquitto::~Mosquitto() { Stop(); }

void Mosquitto::writeConfig() {
  std::string c;
  c += "# written by the test fixture; no other configuration is read\n";
  c += "per_listener_settings false\n";
  c += "allow_anonymous true\n";
  c += "persistence false\n";
  c += "user " + currentUser() + "\n";
  c += "log_dest file " + (dir_ / "mosquitto.log") + "\n";  // unbuffered, unlike stdout into a file
  c += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  c += "connection_messages true\n";
  c += std::string("set_tcp_nodelay ") + (opts_.tcpNoDelay ? "true" : "false") + "\n";
  c += "listener " + std::to_string(tcpPort_) + " 127.0.0.1\n";
  auto tlsFiles = [&] {
    return "cafile " + caFile_ + "\ncertfile " + certFile_ + "\nkeyfile " + keyFile_ + "\n";
  };
  if (tlsPort_) c += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\n" + tlsFiles();
  if (wssPort_) c += "listener " + std::to_string(wssPort_) + " 127.0.0.1\nprotocol websockets\n" + tlsFiles();
  c += opts_.extraConfig;
  if (!c.empty() && c.back() != '\n') c += "\n";
  WriteFile(dir_ / "mosquitto.conf", c);
}

bool Mosquitto::startOnce() {
  child_ = Child({"mosquitto", "-c", dir_ / "mosquitto.conf"}, {}, dir_ / "mosquitto.out");
  auto deadline = std::chrono::steady_clock::now() + 15s;
  for (int port : {tcpPort_, tlsPort_, wssPort_}) {
    if (port == 0) continue;
    for (;;) {
      if (!child_.Running()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        child_.Stop();
        return false;
      }
      if (WaitForPort(port, std::min(left, std::chrono::milliseconds(200)))) break;
    }
  }
  return child_.Running();
}

bool Mosquitto::Start() {
  if (child_.Running()) return true;
  ok_ = startOnce();
  return ok_;
}

void Mosquitto::Stop() { child_.Stop(); }

bool Mosquitto::Running() { return child_.Running(); }

std::string Mosquitto::TCPURL() const { return "tcp://127.0.0.1:" + std::to_string(tcpPort_); }
std::string Mosquitto::TLSURL() const { return tlsPort_ ? "ssl://127.0.0.1:" + std::to_string(tlsPort_) : ""; }
std::string Mosquitto::WSSURL() const { return wssPort_ ? "wss://127.0.0.1:" + std::to_string(wssPort_) : ""; }
std::string Mosquitto::CAFile() const { return caFile_; }

std::string Mosquitto::Log() const { return ReadFile(dir_ / "mosquitto.out") + ReadFile(dir_ / "mosquitto.log"); }

}  // namespace qm::test
