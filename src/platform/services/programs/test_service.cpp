// A service for the service manager's tests. It records what happens to it, one line each, in
// the file named by its first argument: "start <pid> <args...>", "control <cmd> <event>
// <session>", "stop". With "-accept=N" it accepts the controls N (default stop, shutdown and
// session change); with "-name=X" it runs as the service X (default QmTest); with "-linger=F"
// its process, once the service has stopped, notes "lingering" and ends only when file F exists.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/services/services.h"

namespace {

class Recorder : public qm::platform::ServiceHandler {
 public:
  Recorder(std::string file, uint32_t accepts) : file_(std::move(file)), accepts_(accepts) {}

  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, qm::Queue<qm::platform::ChangeRequest>& r,
                                    qm::Queue<qm::platform::ServiceStatus>& s) override {
    std::string line = "start " + std::to_string(getpid());
    for (const auto& a : args) line += " " + a;
    note(line);
    qm::platform::ServiceStatus st;
    st.State = qm::platform::kServiceRunning;
    st.ControlsAccepted = accepts_;
    s.TryPut(st);
    while (auto req = r.Get(qm::Context::Background())) {
      note("control " + std::to_string(req->Cmd) + " " + std::to_string(req->EventType) + " " +
           std::to_string(req->SessionID));
      if (req->Cmd == qm::platform::kControlInterrogate) s.TryPut(req->CurrentStatus);
      if (req->Cmd == qm::platform::kControlStop || req->Cmd == qm::platform::kControlShutdown) break;
    }
    note("stop");
    return {true, 7};
  }

  void note(const std::string& line) {
    if (FILE* f = std::fopen(file_.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }

 private:
  std::string file_;
  uint32_t accepts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  uint32_t accepts = qm::platform::kAcceptStop | qm::platform::kAcceptShutdown | qm::platform::kAcceptSessionChange;
  std::string name = "QmTest", linger;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-accept=", 0) == 0) accepts = static_cast<uint32_t>(std::strtoul(a.c_str() + 8, nullptr, 0));
    if (a.rfind("-name=", 0) == 0) name = a.substr(6);
    if (a.rfind("-linger=", 0) == 0) linger = a.substr(8);
  }
  Recorder rec(argv[1], accepts);
  qm::Error e = qm::platform::RunService(name, rec);
  if (e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  if (!linger.empty()) {
    rec.note("lingering");
    while (access(linger.c_str(), F_OK) != 0) usleep(10000);
  }
  return 0;
}
