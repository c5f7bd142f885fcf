// The administrator prompt: run at once for an administrator, else asked of the service
// manager, which knows the caller by its socket's peer credentials, else of polkit's pkexec.
#include "platform/services/elevation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/process.h"
#include "platform/services/service_wire.h"
#include "platform/services/services.h"
#include "platform/time_scale.h"

namespace qm::platform {

const Error ErrNoPrompt = Error::New("no administrator prompt is available \u2014 install the pkexec package");
const Error ErrPromptNotShown = Error::New("the administrator prompt could not be shown");
const Error ErrRequesterUnknown = Error::New("it could not be confirmed which user asked for this step");

namespace {

constexpr const char* kCleanPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kPlainPath = "PATH=/usr/bin:/bin";
constexpr const char* kHeldPrefix = "/proc/self/fd/";

// The failure of a wait whose deadline passed; the step goes on by itself.
Error stillRunning() { return Error::Wrapped("the elevated step did not end in time", ErrDeadlineExceeded); }

int millisUntil(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A program started with administrator rights that its starter can follow.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  // Waits until `deadline`; gives the exit status (the code, or 128 + the signal). Past the
  // deadline the process is left to go on by itself and the failure wraps
  // ErrDeadlineExceeded. Through pkexec the prompt is answered while this waits, and pkexec's
  // own ends are told from the program's: a prompt that was dismissed or not authorised gives
  // kErrCancelled, one that could not be shown ErrPromptNotShown, any other refusal of
  // pkexec's its words; once the program ran, its status is the program's, whatever it is.
  virtual Result<int> Wait(TimePoint deadline) = 0;
};

// A child of this process: the program itself, run by an administrator.
class ChildElevated final : public ElevatedProcess {
 public:
  explicit ChildElevated(std::unique_ptr<Process> p) : p_(std::move(p)) {}
  ~ChildElevated() override {
    if (!ended_) ReapInBackground(std::move(p_));  // not followed to its end
  }
  Result<int> Wait(TimePoint deadline) override {
    auto st = p_->Wait(deadline);
    if (!st) return stillRunning();
    ended_ = true;
    return *st;
  }

 private:
  std::unique_ptr<Process> p_;
  bool ended_ = false;
};

// The name the kernel keeps for a process (its program's file name, cut to 15 bytes), also
// once it has ended and is not yet waited for.
std::optional<std::string> commandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

std::string commandName(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.substr(0, 15);
}

// What pkexec says when it ends by itself, before it ever ran the program.
constexpr const char* kPkexecDismissed = "Request dismissed";
constexpr const char* kPkexecNotAuthorized = "Not authorized";
constexpr const char* kPkexecNoAgent = "No authentication agent found";
constexpr const char* kPkexecNoAuthority[] = {"Error getting authority", "Error checking for authorization"};

bool says(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

bool pkexecsOwnWords(const std::string& text) {
  if (says(text, kPkexecDismissed) || says(text, kPkexecNotAuthorized) || says(text, kPkexecNoAgent)) return true;
  for (const char* w : kPkexecNoAuthority) {
    if (says(text, w)) return true;
  }
  return false;
}

// The failure of a pkexec that ended by itself with `status`, having written `text`.
Error pkexecRefusal(int status, const std::string& text) {
  if (status == 126 || says(text, kPkexecDismissed) || says(text, kPkexecNotAuthorized)) {
    return ServiceFailure(kErrCancelled);
  }
  if (says(text, kPkexecNoAgent)) {
    return Error::Wrapped(Format("%s (no authentication agent runs in this session)", ErrPromptNotShown.Message()),
                          ErrPromptNotShown);
  }
  for (const char* w : kPkexecNoAuthority) {
    if (says(text, w)) {
      return Error::Wrapped(Format("%s (polkit does not answer on the system bus)", ErrPromptNotShown.Message()),
                            ErrPromptNotShown);
    }
  }
  // Something else kept pkexec from asking or from running the program: its last words.
  std::string last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!TrimSpace(line).empty()) last = TrimSpace(line);
  }
  if (last.empty()) last = ExitText(status);
  return Errorf("pkexec did not run the step: %s", last);
}

// pkexec, which becomes the program once the prompt approved it. Its standard error is kept in
// a file of this process's own, so that its words can be read once it has ended; whether it
// ended by itself or as the program is told by the name the kernel keeps for the ended process,
// which pkexec's exec of the program changes.
class PkexecElevated final : public ElevatedProcess {
 public:
  PkexecElevated(std::unique_ptr<Process> p, int said, std::string pkexecName, std::string programName)
      : p_(std::move(p)), said_(said), pkexecName_(std::move(pkexecName)), programName_(std::move(programName)) {}
  ~PkexecElevated() override {
    if (said_ >= 0) close(said_);
    if (!ended_) ReapInBackground(std::move(p_));
  }
  Result<int> Wait(TimePoint deadline) override {
    if (!ended_) {
      // Ended, but not yet waited for: the kernel still knows what it last ran.
      pollfd pf{p_->Fd(), POLLIN, 0};
      int n;
      do {
        n = poll(&pf, 1, millisUntil(deadline));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return stillRunning();
      name_ = commandOf(p_->Pid());
      status_ = p_->Wait().value_or(-1);
      ended_ = true;
    }
    std::string text = said();
    // A program whose name is pkexec's cannot be told apart by its name: then by the words.
    const bool byItself = name_ && pkexecName_ != programName_ ? *name_ == pkexecName_ : pkexecsOwnWords(text);
    if (!byItself) return status_;
    return pkexecRefusal(status_, text);
  }

 private:
  // The start of what was written on standard error (pkexec's words are short).
  std::string said() const {
    char buf[4096];
    ssize_t n = pread(said_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  std::unique_ptr<Process> p_;
  int said_;
  std::string pkexecName_, programName_;
  std::optional<std::string> name_;
  int status_ = -1;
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
  // Run by an administrator, for that administrator: nobody else is named.
  o.env = std::vector<std::string>{kCleanPath};
  o.newSession = true;
  o.dir = "/";
  o.programFd = HeldFileDescriptor(file);
  QM_ASSIGN_OR_RETURN(std::unique_ptr<Process> p, Process::Spawn(o));
  auto run = std::make_unique<ChildElevated>(std::move(p));
  if (follow) return std::unique_ptr<ElevatedProcess>(std::move(run));
  return std::unique_ptr<ElevatedProcess>();
}

Result<std::unique_ptr<ElevatedProcess>> askPkexec(const std::string& pkexec, const std::string& file,
                                                   const std::string& parameters, bool follow, TimePoint deadline) {
  SpawnOptions o;
  // A held file travels as the descriptor the program is run from (3 in pkexec, which keeps it
  // open up to its exec).
  const int held = HeldFileDescriptor(file);
  const std::string program = held >= 0 ? std::string(kHeldPrefix) + "3" : file;
  // No text prompt on a terminal: the desktop's agent asks, or nobody does and pkexec says so.
  o.argv = {pkexec, "--disable-internal-agent", program};
  if (held >= 0) o.pass = {held};
  for (auto& a : SplitCommandLine(parameters)) o.argv.push_back(std::move(a));
  // An environment of our own, not the asker's: pkexec refuses before asking anyone when it
  // finds one of the variables it keeps odd (a SHELL it does not know, a locale with "..").
  o.env = std::vector<std::string>{kPlainPath, "LANG=C.UTF-8"};
  int said = memfd_create("pkexec-said", MFD_CLOEXEC);
  if (said < 0) return SysError("memfd_create", "pkexec", errno);
  o.stderrFd = said;
  o.newSession = true;
  o.dir.assign(1, '/');  // (assigning the literal trips a false -Wrestrict of GCC 12)
  auto p = Process::Spawn(o);
  if (!p.ok()) {
    close(said);
    return p.error();
  }
  auto run = std::make_unique<PkexecElevated>(std::move(*p), said, commandName(pkexec), commandName(program));
  if (follow) return std::unique_ptr<ElevatedProcess>(std::move(run));
  // Not followed, but the prompt's answer is known only at pkexec's end; a step still running
  // at the deadline was let through.
  auto st = run->Wait(deadline);
  if (!st.ok() && !st.error().Is(ErrDeadlineExceeded)) return st.error();
  return std::unique_ptr<ElevatedProcess>();
}

Result<std::unique_ptr<ElevatedProcess>> askManager(const std::string& file, const std::string& parameters,
                                                    bool follow, TimePoint deadline) {
  auto desktop = [&]() -> Result<std::unique_ptr<ElevatedProcess>> {
    if (std::string pkexec = PkexecProgram(); !pkexec.empty()) return askPkexec(pkexec, file, parameters, follow, deadline);
    return ErrNoPrompt;
  };
  int fd = wire::Dial();
  if (fd < 0) {
    const int code = errno;
    // Nothing has started the service manager yet: the desktop's own prompt.
    if (code == ENOENT || code == ECONNREFUSED) return desktop();
    return Errorf("no administrator prompt is available: %w",
                  Wrap(SysError("connect", wire::SocketPath(), code), "the service manager does not run"));
  }
  auto call = [&](wire::Request request, Json fields, int pass) -> Result<Json> {
    if (!wire::Send(fd, wire::Message(request, std::move(fields)), true, pass)) return wire::SendFailure(fd);
    auto reply = wire::Receive(fd, 60000);
    if (!reply) return ServiceFailure(kErrManagerNotRunning);
    if (Error e = wire::ReplyError(*reply)) return e;
    return std::move(*reply);
  };
  auto hello = call(wire::Request::Connect, {{"access", kManagerConnect}}, -1);
  Result<Json> r = hello.ok() ? call(wire::Request::Elevate,
                                     {{"file", file}, {"parameters", parameters}, {"follow", follow}},
                                     HeldFileDescriptor(file))
                              : hello;
  if (!r.ok()) {
    close(fd);
    return r.error();
  }
  // The manager has no answer of its own for this user: the desktop's prompt asks.
  if (std::string prompt; !ReadString(*r, "prompt", &prompt) && prompt == "desktop") {
    close(fd);
    return desktop();
  }
  bool handle = false;
  (void)ReadBool(*r, "handle", &handle);
  if (!handle) {
    close(fd);
    return std::unique_ptr<ElevatedProcess>();
  }
  return std::unique_ptr<ElevatedProcess>(new FollowedElevated(fd));
}

// Runs `file` with `parameters` (one command-line text, split back into arguments by the
// command-line rules of SplitCommandLine) with administrator rights. `file` may be a held file,
// run from its descriptor. When the prompt is declined the failure carries kErrCancelled ("the
// operation was canceled by the user"). With `follow`, gives the process to wait for, or null
// when the system started it without giving one; without `follow`, always null. Without
// `follow` through pkexec, whose answer is known only once pkexec ends, this waits for that end
// until `deadline` (a declined prompt then carries kErrCancelled as well).
Result<std::unique_ptr<ElevatedProcess>> runElevated(const std::string& file, const std::string& parameters,
                                                     bool follow, TimePoint deadline = kNoDeadline) {
  if (geteuid() == 0) return runHere(file, parameters, follow);
  return askManager(file, parameters, follow, deadline);
}

}  // namespace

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

// The process that serves the service manager's socket, when it runs as root.
std::optional<pid_t> managerProcess() {
  int fd = wire::Dial();
  if (fd < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool got = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  close(fd);
  if (!got || cred.uid != 0) return std::nullopt;
  return cred.pid;
}

std::mutex requesterMu;
std::optional<Requester> taken;
std::optional<Requester> seam;

}  // namespace

Requester ReadElevationRequester() {
  if (geteuid() != 0) return getuid();
  const char* named = std::getenv(kElevationRequesterVariable);
  const char* pkexecs = std::getenv(kPkexecRequesterVariable);
  if (!named && !pkexecs) return getuid();
  // Everything below is read while the parent is still ours: once the process that asked has
  // gone, its child's new parent is another process, which says nothing of who asked.
  const pid_t parent = getppid();
  std::optional<uid_t> parentUid;
  if (parent > 1) parentUid = realUidOf(parent);
  auto stillOurs = [&] { return getppid() == parent; };
  if (named) {
    // The manager names the caller its socket knows; anyone can put the variable into a root
    // process's environment (a shell that su kept it in), so only the manager as the parent
    // makes it the manager's.
    auto uid = uidFrom(named);
    auto manager = managerProcess();
    if (uid && manager && *manager == parent && stillOurs()) return *uid;
  }
  if (pkexecs) {
    // pkexec makes the real uid root too and replaces itself by this program, so the parent is
    // the process that ran pkexec, running as the user pkexec names.
    auto uid = uidFrom(pkexecs);
    if (uid && getuid() == 0 && parentUid && *parentUid == *uid && stillOurs()) return *uid;
  }
  // Asked by a root process that kept someone's environment: root asked.
  if (parentUid && *parentUid == 0 && stillOurs()) return getuid();
  return std::nullopt;
}

void TakeElevationRequester() {
  Requester r = ReadElevationRequester();
  std::lock_guard<std::mutex> lk(requesterMu);
  if (!taken) taken = r;
}

Requester ElevationRequester() {
  {
    std::lock_guard<std::mutex> lk(requesterMu);
    if (seam) return *seam;
    if (taken) return *taken;
  }
  TakeElevationRequester();
  std::lock_guard<std::mutex> lk(requesterMu);
  return *taken;
}

void SetElevationRequesterSeam(const Requester* r) {
  std::lock_guard<std::mutex> lk(requesterMu);
  if (r) {
    seam = *r;
  } else {
    seam.reset();
  }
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

namespace {

Error declinedAsSuch(const Error& e) {
  if (ServiceErrorCode(e) == kErrCancelled) return Error::Wrapped(kPromptDeclined, e);
  return e;
}

}  // namespace

Error elevateStart(const std::string& path, const std::vector<std::string>& args) {
  return declinedAsSuch(runElevated(path, joinArgs(args), false, After(ScaledWait(kElevatedStepLimit))).error());
}

Result<int> elevateRun(const std::string& path, const std::vector<std::string>& args) {
  auto p = runElevated(path, joinArgs(args), true);
  if (!p.ok()) return declinedAsSuch(p.error());
  if (!*p) return Error::New("could not follow the elevated step");
  auto st = (*p)->Wait(After(ScaledWait(kElevatedStepLimit)));
  if (!st.ok()) return declinedAsSuch(st.error());
  return st;
}

Error sudoAdvice(const Error& e, const std::string& path, const std::vector<std::string>& args) {
  if (!e.Is(ErrNoPrompt) && !e.Is(ErrPromptNotShown)) return e;
  std::string command = "sudo " + QuoteArg(path);
  if (!args.empty()) command += " " + joinArgs(args);
  if (e.Is(ErrNoPrompt)) return Error::Wrapped(Format("%s, or run %s in a terminal", e.Message(), command), e);
  return Error::Wrapped(Format("%s; run %s in a terminal instead", e.Message(), command), e);
}

}  // namespace qm::platform
