#include "platform/services/sessions.h"

#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/file_write.h"
#include "platform/folders.h"

namespace qm::platform {

namespace {

std::string seatsDir() { return Root() + "/run/systemd/seats"; }
std::string seatFile() { return seatsDir() + "/seat0"; }
std::string sessionsDir() { return Root() + "/run/systemd/sessions"; }

// A record of "KEY=value" lines; nothing when the file cannot be read.
std::optional<std::map<std::string, std::string>> readRecord(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A decimal number of at most 10 digits that fits `max`.
template <class T>
std::optional<T> number(const std::string& s, uint64_t max) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint64_t v = std::strtoull(s.c_str(), nullptr, 10);
  if (v > max) return std::nullopt;
  return static_cast<T>(v);
}

std::optional<uint32_t> sessionNumber(const std::string& s) { return number<uint32_t>(s, kNoSession - 1); }

Error notPrivileged() { return Error::WithValue(Errno{EPERM}, "a required privilege is not held by the client"); }

std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) {
  int n = 32;
  std::vector<gid_t> groups(n);
  while (getgrouplist(name.c_str(), gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    groups.resize(n);
  }
  groups.resize(n);
  return groups;
}

// "Uid:", "Gid:" and "Groups:" of a process, from /proc.
Result<Token> credsOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  if (!in) return Errorf("platform: there is no process %d", pid);
  Token t;
  bool uid = false, gid = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key;
    f >> key;
    unsigned long real = 0, eff = 0;
    if (key == "Uid:" && (f >> real >> eff)) {
      t.uid = static_cast<uid_t>(eff);
      uid = true;
    } else if (key == "Gid:" && (f >> real >> eff)) {
      t.gid = static_cast<gid_t>(eff);
      gid = true;
    } else if (key == "Groups:") {
      unsigned long g;
      while (f >> g) t.groups.push_back(static_cast<gid_t>(g));
    }
  }
  if (!uid || !gid) return Errorf("platform: cannot read the identity of process %d", pid);
  return t;
}

}  // namespace

uint32_t ActiveConsoleSession() {
  auto seat = readRecord(seatFile());
  if (!seat) return kNoSession;
  auto it = seat->find("ACTIVE");
  if (it == seat->end()) return kNoSession;
  return sessionNumber(it->second).value_or(kNoSession);
}

Result<SessionRecord> LookupSession(uint32_t id) {
  if (id == kNoSession) return Error::New("platform: there is no such session");
  auto rec = readRecord(sessionsDir() + "/" + std::to_string(id));
  if (!rec) return Errorf("platform: there is no session %d", id);
  SessionRecord s;
  s.id = id;
  if (auto it = rec->find("DISPLAY"); it != rec->end()) s.display = it->second;
  if (auto it = rec->find("UID"); it != rec->end()) s.user = number<uid_t>(it->second, 0xFFFFFFFEu);
  if (auto it = rec->find("LEADER"); it != rec->end()) s.leader = number<pid_t>(it->second, 0x7FFFFFFF).value_or(0);
  return s;
}

Result<uint32_t> ProcessSession() {
  const char* v = std::getenv("XDG_SESSION_ID");
  if (v) {
    if (auto n = sessionNumber(v)) return *n;
  }
  return Error::New("platform: this process runs in no session");
}

Result<Token> OwnTokenIn(uint32_t session) {
  if (geteuid() != 0) return notPrivileged();
  QM_ASSIGN_OR_RETURN(SessionRecord s, LookupSession(session));
  Token t;
  t.uid = geteuid();
  t.gid = getegid();
  int n = getgroups(0, nullptr);
  if (n > 0) {
    t.groups.resize(n);
    n = getgroups(n, t.groups.data());
    t.groups.resize(n > 0 ? n : 0);
  }
  t.session = session;
  t.display = s.display;
  return t;
}

Result<Token> LeaderToken(uint32_t session) {
  QM_ASSIGN_OR_RETURN(SessionRecord s, LookupSession(session));
  if (s.leader <= 0) return Errorf("platform: session %d has no logon process", session);
  QM_ASSIGN_OR_RETURN(Token t, credsOf(s.leader));
  if (t.uid != 0) return Errorf("platform: the logon process of session %d runs without administrator rights", session);
  t.session = session;
  t.display = s.display;
  return t;
}

Result<Token> QueryUserToken(uint32_t session) {
  if (geteuid() != 0) return notPrivileged();
  QM_ASSIGN_OR_RETURN(SessionRecord s, LookupSession(session));
  if (!s.user) return Errorf("platform: nobody is signed in to session %d", session);
  QM_ASSIGN_OR_RETURN(User u, LookupUser(*s.user));
  Token t;
  t.uid = u.uid;
  t.gid = u.gid;
  t.groups = groupsOf(u.name, u.gid);
  t.session = session;
  t.display = s.display;
  return t;
}

Result<std::vector<std::string>> EnvironmentBlock(const Token& token) {
  QM_ASSIGN_OR_RETURN(User u, LookupUser(token.uid));
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  getpwuid_r(token.uid, &pw, buf.data(), buf.size(), &res);
  std::string shell = res && res->pw_shell && *res->pw_shell ? res->pw_shell : "/bin/sh";
  std::string path = token.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                    : "/usr/local/bin:/usr/bin:/bin";
  return std::vector<std::string>{"HOME=" + u.home, "USER=" + u.name, "LOGNAME=" + u.name, "SHELL=" + shell,
                                  "PATH=" + path};
}

Error SetConsoleSession(const std::optional<SessionRecord>& session) {
  if (Root().empty()) return Error::New("platform: the console session can only be set under a redirecting root");
  if (Error e = MakeDirs(seatsDir(), 0755)) return e;
  std::string seat = "IS_SEAT0=1\n";
  if (session) {
    if (session->id == kNoSession) return Error::New("platform: that is not a session number");
    if (Error e = MakeDirs(sessionsDir(), 0755)) return e;
    std::string rec;
    if (!session->display.empty()) rec += "DISPLAY=" + session->display + "\n";
    if (session->user) rec += "UID=" + std::to_string(*session->user) + "\n";
    if (session->leader > 0) rec += "LEADER=" + std::to_string(session->leader) + "\n";
    if (Error e = WriteFileAtomic(sessionsDir() + "/" + std::to_string(session->id), rec, 0644)) return e;
    seat += "ACTIVE=" + std::to_string(session->id) + "\n";
    if (session->user) seat += "ACTIVE_UID=" + std::to_string(*session->user) + "\n";
  }
  return WriteFileAtomic(seatFile(), seat, 0644);
}

Result<std::unique_ptr<SessionWatch>> SessionWatch::New() {
  if (!Root().empty()) {
    if (Error e = MakeDirs(seatsDir(), 0755)) return e;
  }
  std::unique_ptr<SessionWatch> w(new SessionWatch());
  w->fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ < 0) return SysError("inotify_init1", "", errno);
  if (inotify_add_watch(w->fd_, seatsDir().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
    return SysError("inotify_add_watch", seatsDir(), errno);
  }
  return w;
}

SessionWatch::~SessionWatch() {
  if (fd_ >= 0) close(fd_);
}

bool SessionWatch::Drain() {
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return changed;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && std::strcmp(ev->name, "seat0") == 0) changed = true;
      if (ev->mask & IN_Q_OVERFLOW) changed = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace qm::platform
