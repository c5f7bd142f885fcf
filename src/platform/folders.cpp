#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/buildinfo.h"
#include "base/format.h"
#include "base/syserror.h"
#include "platform/held_folder.h"

namespace qm::platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string under(const std::string& path) { return Root() + path; }

Result<User> fromPasswd(const passwd* pw, const std::string& what) {
  if (!pw) return Errorf("platform: no such user %s", what);
  User u;
  u.uid = pw->pw_uid;
  u.gid = pw->pw_gid;
  u.name = pw->pw_name;
  std::string root = Root();
  u.home = root.empty() ? std::string(pw->pw_dir) : root + "/home/" + u.name;
  return u;
}

bool isSelf(const std::optional<User>& user) { return !user || user->uid == geteuid(); }

// The environment's HOME and XDG folders are those of the identity the process runs as. A
// thread that has taken on another user's (an elevated step acting for the user who asked it)
// finds that user's folders from the account instead: root's HOME is not theirs.
bool environmentIsOurs() {
  std::ifstream in("/proc/self/status");  // the process's own identity, not this thread's
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned long real = 0, effective = 0;
    std::istringstream f(line.substr(4));
    return static_cast<bool>(f >> real >> effective) && effective == geteuid();
  }
  return true;
}

// The XDG Downloads folder from ~/.config/user-dirs.dirs, when it names one.
std::string xdgDownloads(const std::string& home, const std::string& configDir) {
  std::ifstream in(configDir + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/' && v != home && v != home + "/") return v;
  }
  return {};
}

}  // namespace

#if QUILLOMAR_TEST_HOOKS
namespace {

// Where a root process acts when the root it was given could be changed by others: nowhere at
// all (nothing can be made or found under /proc).
constexpr const char* kRefusedRoot = "/proc/quillomar-refused-root";

// A root process takes the redirecting root only when it is root's alone, so a user's variable
// (sudo -E) cannot make it write where the user points. Looked at once per value: nobody else
// can change a folder that passed.
std::string rootForRoot(const std::string& r) {
  static std::mutex mu;
  static std::string checked, verdict;
  std::lock_guard<std::mutex> lk(mu);
  if (r == checked) return verdict;
  auto held = OpenRootOnlyFolder(r);
  checked = r;
  if (held.ok() || IsNotExist(held.error())) {
    verdict = r;
  } else {
    verdict = kRefusedRoot;
    std::fprintf(stderr, "quillomar: %s=%s is not used with administrator rights: %s\n", kRootVariable, r.c_str(),
                 held.error().Message().c_str());
  }
  return verdict;
}

}  // namespace
#endif

std::string Root() {
#if QUILLOMAR_TEST_HOOKS
  std::string r = env(kRootVariable);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty() || ::geteuid() != 0) return r;
  return rootForRoot(r);
#else
  return "";
#endif
}

Result<User> LookupUser(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  return fromPasswd(res, std::to_string(uid));
}

Result<User> LookupUser(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
  return fromPasswd(res, name);
}

Result<User> CurrentUser() {
  auto u = LookupUser(geteuid());
  if (!u.ok()) return u;
  // The process's own home follows $HOME, as programs on this system expect.
  std::string home = env("HOME");
  if (Root().empty() && !home.empty() && environmentIsOurs()) u->home = home;
  return u;
}

Result<std::string> ProgramData() { return under("/var/lib"); }
Result<std::string> ProgramFiles() { return under("/opt"); }

std::string TempDir() {
  if (!Root().empty()) return under("/tmp");
  std::string t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string StartMenuAllUsers() { return under("/usr/share/applications"); }

std::string IconThemeAllUsers() { return under("/usr/share/icons/hicolor"); }
std::string PolkitActionsFolder() { return under("/usr/share/polkit-1/actions"); }

std::string RuntimeDir() { return under("/run"); }

namespace {

// The given user, or the process's own.
Result<User> userOr(const std::optional<User>& user) {
  if (user) return *user;
  return CurrentUser();
}

Result<std::string> homeOf(const std::optional<User>& user) {
  QM_ASSIGN_OR_RETURN(User u, userOr(user));
  if (u.home.empty()) return Error::New("platform: the user has no home folder");
  return u.home;
}

// A per-user folder: the XDG variable for the process's own user on the real system, else the
// folder below the home.
Result<std::string> xdgFolder(const std::optional<User>& user, const char* variable, const char* belowHome) {
  if (isSelf(user) && Root().empty() && environmentIsOurs()) {
    std::string x = env(variable);
    if (!x.empty() && x[0] == '/') return x;
  }
  QM_ASSIGN_OR_RETURN(std::string home, homeOf(user));
  return home + belowHome;
}

}  // namespace

Result<std::string> RoamingAppData(const std::optional<User>& user) {
  return xdgFolder(user, "XDG_CONFIG_HOME", "/.config");
}

Result<std::string> LocalAppData(const std::optional<User>& user) {
  return xdgFolder(user, "XDG_DATA_HOME", "/.local/share");
}

Result<std::string> Downloads(const std::optional<User>& user) {
  QM_ASSIGN_OR_RETURN(std::string home, homeOf(user));
  QM_ASSIGN_OR_RETURN(std::string config, RoamingAppData(user));
  std::string x = xdgDownloads(home, config);
  if (!x.empty() && !Root().empty() && x.rfind(home, 0) != 0) x.clear();  // stay under the root
  return x.empty() ? home + "/Downloads" : x;
}

Result<std::string> StartMenuUser(const std::optional<User>& user) {
  QM_ASSIGN_OR_RETURN(std::string data, LocalAppData(user));
  return data + "/applications";
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::New("platform: empty folder path");
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    struct stat st{};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return SysError("mkdir", cur, ENOTDIR);
      continue;
    }
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return SysError("mkdir", cur, errno);
    }
  }
  return {};
}

}  // namespace qm::platform
