// The service framework inside a service process: the channel that the manager handed over
// (descriptor QUILLOMAR_SERVICE_CHANNEL), a reader that turns controls into change requests, a
// pump that reports states, and the handler's Execute in between.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "platform/services/service_wire.h"
#include "platform/services/services.h"

namespace qm::platform {

namespace {

// The channel descriptor, when this process has one of the right kind.
int channelFromEnvironment() {
  const char* v = std::getenv(wire::kChannelVariable);
  if (!v || !*v) return -1;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  unsetenv(wire::kChannelVariable);  // not for the programs this one starts
  if (*end != '\0' || fd < 3 || fd > 1024) return -1;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return -1;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);  // the service's own, never its children's
  return static_cast<int>(fd);
}

}  // namespace

Error RunService(const std::string& name, ServiceHandler& handler) {
  int fd = channelFromEnvironment();
  if (fd < 0) return ServiceFailure(kErrFailedServiceControllerConnect);
  if (!wire::Send(fd, Json{{"op", wire::kChannelHello}, {"name", name}})) {
    close(fd);
    return ServiceFailure(kErrFailedServiceControllerConnect);
  }
  auto start = wire::Receive(fd, 30000);
  std::string op;
  if (start) (void)ReadString(*start, "op", &op);
  if (op != wire::kChannelStart) {
    close(fd);
    return ServiceFailure(kErrFailedServiceControllerConnect);
  }
  std::vector<std::string> args;
  if (start->contains("args") && (*start)["args"].is_array()) {
    for (const auto& a : (*start)["args"]) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }

  Queue<ChangeRequest> requests(16);
  Queue<ServiceStatus> status(16);
  std::mutex mu;
  ServiceStatus last;
  last.State = kServiceStartPending;
  Context life = Context::Background().WithCancel();

  std::thread reader([&] {
    for (;;) {
      auto m = wire::Receive(fd);
      if (!m) break;  // the manager is gone, or this process is ending
      std::string what;
      (void)ReadString(*m, "op", &what);
      if (what != wire::kChannelControl) continue;
      ChangeRequest r;
      r.Cmd = wire::U32(*m, "control");
      r.EventType = wire::U32(*m, "event");
      r.SessionID = wire::U32(*m, "session");
      {
        std::lock_guard<std::mutex> lk(mu);
        r.CurrentStatus = last;
      }
      if (!requests.Put(r, life)) break;
    }
    requests.Close();
  });
  std::thread pump([&] {
    while (auto s = status.Get(Context::Background())) {
      {
        std::lock_guard<std::mutex> lk(mu);
        last = *s;
      }
      wire::Send(fd, Json{{"op", wire::kChannelStatus}, {"status", wire::ToJson(*s)}});
    }
  });

  auto [specific, code] = handler.Execute(args, requests, status);
  life.Cancel();
  status.Close();
  pump.join();
  ServiceStatus stopped;
  stopped.State = kServiceStopped;
  stopped.ExitCode = specific ? kErrServiceSpecificError : code;
  stopped.SpecificExitCode = specific ? code : 0;
  wire::Send(fd, Json{{"op", wire::kChannelStatus}, {"status", wire::ToJson(stopped)}});
  shutdown(fd, SHUT_RDWR);
  reader.join();
  close(fd);
  return {};
}

}  // namespace qm::platform
