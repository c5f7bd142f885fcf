#include "platform/services/manager/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/file_write.h"
#include "platform/folders.h"
#include "platform/services/elevation.h"
#include "platform/services/service_wire.h"
#include "platform/services/services.h"

namespace qm::platform::manager {

Prompt::Consent Prompt::consentFor(uid_t uid) {
  // Only the administrators' own file counts: one that others could write would let anyone
  // approve themselves.
  std::string path = wire::ElevationPolicyPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Consent::NoAnswer;
  struct stat st{};
  bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
  std::string text;
  if (trusted) (void)ReadAll(fd, &text, path, 65536);
  close(fd);
  if (!trusted) {
    log_("elevation: ignoring %s: it must be a file of root's that only root can write", path);
    return Consent::NoAnswer;
  }
  std::string name;
  if (auto u = LookupUser(uid); u.ok()) name = u->name;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string who, answer;
    if (!(f >> who >> answer) || who[0] == '#') continue;
    if (who != "*" && who != std::to_string(uid) && (name.empty() || who != name)) continue;
    if (answer == "approve") return Consent::Approve;
    if (answer == "approve-no-handle") return Consent::ApproveWithoutHandle;
    return Consent::Decline;
  }
  return Consent::NoAnswer;
}

Json Prompt::Elevate(int fd, Client& c, const Json& req, int passed, bool* hold) {
  std::string file, parameters;
  (void)ReadString(req, "file", &file);
  (void)ReadString(req, "parameters", &parameters);
  bool follow = false;
  (void)ReadBool(req, "follow", &follow);
  Consent consent = consentFor(c.uid);
  if (consent == Consent::NoAnswer) return Json{{"ok", true}, {"prompt", "desktop"}};
  if (consent == Consent::Decline) {
    log_("elevation: declined for uid %d (pid %d): %s %s", c.uid, c.pid, file, parameters);
    return wire::ErrorReply(kErrCancelled);
  }
  if (passed < 0 && (file.empty() || file[0] != '/')) return wire::ErrorReply(2, "the system cannot find the file specified");
  SpawnOptions o;
  o.argv = {file};
  for (auto& a : SplitCommandLine(parameters)) o.argv.push_back(std::move(a));
  // A clean environment, which says who asked (the caller as the socket knows it).
  o.env = std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                   std::string(kElevationRequesterVariable) + "=" + std::to_string(c.uid)};
  o.newSession = true;
  o.dir = "/";
  o.programFd = passed;
  auto p = Process::Spawn(o);
  if (!p.ok()) {
    log_("elevation: cannot run %s for uid %d: %v", file, c.uid, p.error());
    return wire::ErrorReply(ErrnoOf(p.error()) == ENOENT ? 2 : kErrAccessDenied, p.error().Message());
  }
  pid_t pid = (*p)->Pid();
  log_("elevation: approved for uid %d (pid %d): %s %s (pid %d)", c.uid, c.pid, file, parameters, pid);
  bool handle = follow && consent == Consent::Approve;
  Elevated e;
  e.proc = std::move(*p);
  if (handle) {
    e.waiter = fd;
    *hold = true;
  }
  elevated_[pid] = std::move(e);
  return Json{{"ok", true}, {"handle", handle}, {"pid", pid}};
}

void Prompt::OnExit(pid_t pid) {
  auto e = elevated_.find(pid);
  if (e != elevated_.end() && !e->second.proc->Alive()) onElevatedExit(e->first);
}

bool Prompt::Ended(pid_t pid) {
  if (elevated_.count(pid) == 0) return false;
  onElevatedExit(pid);
  return true;
}

void Prompt::onElevatedExit(pid_t pid) {
  auto it = elevated_.find(pid);
  if (it == elevated_.end()) return;
  int status = it->second.proc->Wait().value_or(-1);
  if (it->second.waiter >= 0) {
    std::vector<int> w{it->second.waiter};
    conns_.Reply(w, Json{{"exit", status}});
  }
  log_("elevation: pid %d ended (%s)", pid, ExitText(status));
  elevated_.erase(it);
}

}  // namespace qm::platform::manager
