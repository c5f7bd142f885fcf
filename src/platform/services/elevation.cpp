// The administrator prompt: run at once for an administrator, else asked of the service
// manager, which knows the caller by its socket's peer credentials, else of polkit's pkexec.
#include "platform/services/elevation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/process.h"
#include "platform/services/service_wire.h"
#include "platform/services/services.h"
#include "platform/time_scale.h"

namespace qm::platform {

const Error ErrNoPrompt = Error::New("no administrator prompt is available \u2014 install the pkexec package");

namespace {

constexpr const char* kCleanPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kHeldPrefix = "/proc/self/fd/";

// The failure of a wait whose deadline passed; the step goes on by itself.
Error stillRunning() { return Error::Wrapped("the elevated step did not end in time", ErrDeadlineExceeded); }

int millisUntil(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// pkexec's own ends: 126 the authentication dialog was dismissed, 127 not authorised (or no
// agent to ask). Anything else is the program's, which pkexec has become.
bool pkexecDeclined(int status) { return status == 126 || status == 127; }

// A child of this process: the program itself (run by an administrator), or pkexec, which
// becomes the program once the prompt approved it.
class ChildElevated final : public ElevatedProcess {
 public:
  ChildElevated(std::unique_ptr<Process> p, bool pkexec) : p_(std::move(p)), pkexec_(pkexec) {}
  ~ChildElevated() override {
    // Not followed to its end: its end is still collected; the thread owns nothing else.
    if (!ended_) std::thread([p = std::move(p_)] { p->Wait(); }).detach();
  }
  Result<int> Wait(TimePoint deadline) override {
    auto st = p_->Wait(deadline);
    if (!st) return stillRunning();
    ended_ = true;
    if (pkexec_ && pkexecDeclined(*st)) return ServiceFailure(kErrCancelled);
    return *st;
  }

 private:
  std::unique_ptr<Process> p_;
  bool pkexec_;
  bool ended_ = false;
};

// The manager's connection on which it sends the exit status.
class FollowedElevated final : public ElevatedProcess {
 public:
  explicit FollowedElevated(int fd) : fd_(fd) {}
  ~FollowedElevated() override { close(fd_); }
  Result<int> Wait(TimePoint deadline) override {
    bool timedOut = false;
    auto m = wire::Receive(fd_, millisUntil(deadline), &timedOut);
    if (timedOut) return stillRunning();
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
  auto run = std::make_unique<ChildElevated>(std::move(p), false);
  if (follow) return std::unique_ptr<ElevatedProcess>(std::move(run));
  return std::unique_ptr<ElevatedProcess>();
}

Result<std::unique_ptr<ElevatedProcess>> askPkexec(const std::string& pkexec, const std::string& file,
                                                   const std::string& parameters, bool follow, TimePoint deadline) {
  SpawnOptions o;
  // A held file travels as the descriptor the program is run from (3 in pkexec, which keeps it
  // open up to its exec).
  const int held = HeldFileDescriptor(file);
  o.argv = {pkexec, held >= 0 ? std::string(kHeldPrefix) + "3" : file};
  if (held >= 0) o.pass = {held};
  for (auto& a : SplitCommandLine(parameters)) o.argv.push_back(std::move(a));
  o.newSession = true;
  o.dir.assign(1, '/');  // (assigning the literal trips a false -Wrestrict of GCC 12)
  QM_ASSIGN_OR_RETURN(std::unique_ptr<Process> p, Process::Spawn(o));
  auto run = std::make_unique<ChildElevated>(std::move(p), true);
  if (follow) return std::unique_ptr<ElevatedProcess>(std::move(run));
  // Not followed, but the prompt's answer is known only at pkexec's end.
  auto st = run->Wait(deadline);
  if (!st.ok() && ServiceErrorCode(st.error()) == kErrCancelled) return st.error();
  return std::unique_ptr<ElevatedProcess>();
}

Result<std::unique_ptr<ElevatedProcess>> askManager(const std::string& file, const std::string& parameters,
                                                    bool follow, TimePoint deadline) {
  int fd = wire::Dial();
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT || code == ECONNREFUSED) {
      // Nothing has started the service manager yet: the desktop's own prompt.
      if (std::string pkexec = PkexecProgram(); !pkexec.empty()) {
        return askPkexec(pkexec, file, parameters, follow, deadline);
      }
      return ErrNoPrompt;
    }
    return Errorf("no administrator prompt is available: %w",
                  Wrap(SysError("connect", wire::SocketPath(), code), "the service manager does not run"));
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
                                                     bool follow, TimePoint deadline) {
  if (geteuid() == 0) return runHere(file, parameters, follow);
  return askManager(file, parameters, follow, deadline);
}

std::string PkexecProgram() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/pkexec";
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

namespace {

std::optional<uid_t> uidFrom(const char* v) {
  if (!v || !*v || v[0] == '-') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long uid = std::strtoul(v, &end, 10);
  if (*end != '\0' || errno != 0 || uid >= 0xFFFFFFFFul) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// The real uid of process `pid`, from its status record.
std::optional<uid_t> realUidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream f(line.substr(4));
    unsigned long uid = 0;
    if (f >> uid) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// PKEXEC_UID, when pkexec started this process: pkexec makes the real uid root too, and it
// replaces itself by this program, so the parent is the process that ran pkexec, running as
// the user pkexec names. Anyone can put the variable into a root process's environment (a
// shell that su kept it in); only the parent's own identity makes it pkexec's.
std::optional<uid_t> pkexecRequester() {
  auto uid = uidFrom(std::getenv(kPkexecRequesterVariable));
  if (!uid || getuid() != 0) return std::nullopt;
  const pid_t parent = getppid();
  if (parent <= 1) return std::nullopt;
  auto parentUid = realUidOf(parent);
  // Read while that parent was still ours: an orphan's new parent is another process.
  if (!parentUid || getppid() != parent || *parentUid != *uid) return std::nullopt;
  return uid;
}

}  // namespace

uid_t ElevationRequester() {
  if (geteuid() != 0) return getuid();
  if (auto uid = uidFrom(std::getenv(kElevationRequesterVariable))) return *uid;
  if (auto uid = pkexecRequester()) return *uid;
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

// The command-line layer's elevated steps.

bool isAdmin() { return geteuid() == 0; }

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += QuoteArg(a);
  }
  return out;
}

Error elevate(const std::vector<std::string>& args) {
  QM_ASSIGN_OR_RETURN(std::string self, ExecutablePath());
  return elevateStart(self, args);
}

Error elevateStart(const std::string& path, const std::vector<std::string>& args) {
  return RunElevated(path, joinArgs(args), false, After(ScaledWait(kElevatedStepLimit))).error();
}

Result<int> elevateWait(const std::vector<std::string>& args) {
  QM_ASSIGN_OR_RETURN(std::string self, ExecutablePath());
  return elevateRun(self, args);
}

Result<int> elevateRun(const std::string& path, const std::vector<std::string>& args) {
  auto p = RunElevated(path, joinArgs(args), true);
  if (!p.ok()) {
    if (ServiceErrorCode(p.error()) == kErrCancelled) return Error::Wrapped(kPromptDeclined, p.error());
    return p.error();
  }
  if (!*p) return Error::New("could not follow the elevated step");
  auto st = (*p)->Wait(After(ScaledWait(kElevatedStepLimit)));
  if (!st.ok() && ServiceErrorCode(st.error()) == kErrCancelled) return Error::Wrapped(kPromptDeclined, st.error());
  return st;
}

Error sudoAdvice(const Error& e, const std::string& path, const std::vector<std::string>& args) {
  if (!e.Is(ErrNoPrompt)) return e;
  std::string command = "sudo " + QuoteArg(path);
  if (!args.empty()) command += " " + joinArgs(args);
  return Error::Wrapped(Format("%s, or run %s in a terminal", e.Message(), command), e);
}

}  // namespace qm::platform
