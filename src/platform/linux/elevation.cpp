// The administrator prompt: run at once for an administrator, else asked of the service
// manager, which knows the caller by its socket's peer credentials.
#include "platform/elevation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/linux/service_wire.h"
#include "platform/process.h"
#include "platform/services.h"

namespace qm::platform {

namespace {

constexpr const char* kCleanPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kHeldPrefix = "/proc/self/fd/";

class LocalElevated final : public ElevatedProcess {
 public:
  explicit LocalElevated(std::unique_ptr<Process> p) : p_(std::move(p)) {}
  Result<int> Wait() override {
    auto st = p_->Wait();
    if (!st) return Error::New("could not follow the elevated step");
    return *st;
  }

 private:
  std::unique_ptr<Process> p_;
};

// The manager's connection on which it sends the exit status.
class FollowedElevated final : public ElevatedProcess {
 public:
  explicit FollowedElevated(int fd) : fd_(fd) {}
  ~FollowedElevated() override { close(fd_); }
  Result<int> Wait() override {
    auto m = wire::Receive(fd_, -1);
    if (!m || !m->contains("exit") || !(*m)["exit"].is_number_integer()) {
      return Error::New("the elevated step could not be followed to its end");
    }
    return (*m)["exit"].get<int>();
  }

 private:
  int fd_;
};

Result<std::unique_ptr<ElevatedProcess>> runHere(const std::string& file, const std::string& parameters,
                                                 bool follow) {
  SpawnOptions o;
  o.argv = {file};
  for (auto& a : SplitCommandLine(parameters)) o.argv.push_back(std::move(a));
  o.env = std::vector<std::string>{kCleanPath,
                                   std::string(kElevationRequesterVariable) + "=" + std::to_string(getuid())};
  o.newSession = true;
  o.dir = "/";
  o.programFd = HeldFileDescriptor(file);
  QM_ASSIGN_OR_RETURN(std::unique_ptr<Process> p, Process::Spawn(o));
  if (follow) return std::unique_ptr<ElevatedProcess>(new LocalElevated(std::move(p)));
  // Nobody follows it, but its end is still collected; the thread owns nothing else.
  std::thread([p = std::move(p)] { p->Wait(); }).detach();
  return std::unique_ptr<ElevatedProcess>();
}

Result<std::unique_ptr<ElevatedProcess>> askManager(const std::string& file, const std::string& parameters,
                                                    bool follow) {
  int fd = wire::Dial();
  if (fd < 0) {
    return Errorf("no administrator prompt is available: %w",
                  Wrap(SysError("connect", wire::SocketPath(), errno), "the service manager does not run"));
  }
  auto call = [&](const Json& req, int pass) -> Result<Json> {
    if (!wire::Send(fd, req, true, pass)) return wire::SendFailure(fd);
    auto reply = wire::Receive(fd, 60000);
    if (!reply) return ServiceFailure(kErrManagerNotRunning);
    if (Error e = wire::ReplyError(*reply)) return e;
    return std::move(*reply);
  };
  auto hello = call(Json{{"op", "connect"}, {"access", kManagerConnect}}, -1);
  Result<Json> r = hello.ok() ? call(Json{{"op", "elevate"}, {"file", file}, {"parameters", parameters}, {"follow", follow}},
                                     HeldFileDescriptor(file))
                              : hello;
  if (!r.ok()) {
    close(fd);
    return r.error();
  }
  bool handle = false;
  (void)ReadBool(*r, "handle", &handle);
  if (!handle) {
    close(fd);
    return std::unique_ptr<ElevatedProcess>();
  }
  return std::unique_ptr<ElevatedProcess>(new FollowedElevated(fd));
}

}  // namespace

Result<std::unique_ptr<ElevatedProcess>> RunElevated(const std::string& file, const std::string& parameters,
                                                     bool follow) {
  if (geteuid() == 0) return runHere(file, parameters, follow);
  return askManager(file, parameters, follow);
}

uid_t ElevationRequester() {
  const char* v = std::getenv(kElevationRequesterVariable);
  if (geteuid() == 0 && v && *v) {
    char* end = nullptr;
    unsigned long uid = std::strtoul(v, &end, 10);
    if (*end == '\0' && uid < 0xFFFFFFFFul && v[0] != '-') return static_cast<uid_t>(uid);
  }
  return getuid();
}

int HeldFileDescriptor(const std::string& path) {
  const std::string prefix = kHeldPrefix;
  if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) return -1;
  char* end = nullptr;
  long fd = std::strtol(path.c_str() + prefix.size(), &end, 10);
  if (*end != '\0' || fd < 0 || fd > 65535 || path[prefix.size()] == '-') return -1;
  if (fcntl(static_cast<int>(fd), F_GETFD) < 0) return -1;
  return static_cast<int>(fd);
}

}  // namespace qm::platform
