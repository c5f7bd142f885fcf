#include "platform/session_user.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/syserror.h"
#include "base/thread.h"

namespace qm::platform {

namespace {

std::string seatFile() { return Root() + "/run/systemd/seats/seat0"; }

// The user's supplementary groups, its primary group included.
std::vector<gid_t> groupsOf(const User& user) {
  int n = 32;
  std::vector<gid_t> groups(n);
  while (getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    groups.resize(n);
  }
  groups.resize(n);
  return groups;
}

// The thread's own credentials. The raw system calls change only the calling thread; the C
// library's wrappers would change every thread of the process.
struct Creds {
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<gid_t> groups;
};

Creds threadCreds() {
  Creds c;
  uid_t r, s;
  gid_t rg, sg;
  syscall(SYS_getresuid, &r, &c.euid, &s);
  syscall(SYS_getresgid, &rg, &c.egid, &sg);
  long n = syscall(SYS_getgroups, 0, nullptr);
  if (n > 0) {
    c.groups.resize(n);
    n = syscall(SYS_getgroups, n, c.groups.data());
    c.groups.resize(n > 0 ? n : 0);
  }
  return c;
}

bool setThreadCreds(uid_t euid, gid_t egid, const std::vector<gid_t>& groups, Error* err) {
  // Groups and gid first: once the uid is no longer 0 they cannot be changed.
  if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
    *err = SysError("setgroups", "", errno);
    return false;
  }
  if (syscall(SYS_setresgid, -1, egid, -1) != 0) {
    *err = SysError("setresgid", "", errno);
    return false;
  }
  if (syscall(SYS_setresuid, -1, euid, -1) != 0) {
    *err = SysError("setresuid", "", errno);
    return false;
  }
  return true;
}

bool revert(const Creds& c) {
  // The uid comes back first; it gives back the right to change the gid and groups.
  return syscall(SYS_setresuid, -1, c.euid, -1) == 0 && syscall(SYS_setresgid, -1, c.egid, -1) == 0 &&
         syscall(SYS_setgroups, c.groups.size(), c.groups.data()) == 0;
}

}  // namespace

Result<User> SignedInUser() {
  std::ifstream in(seatFile());
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "ACTIVE_UID=";
    if (line.rfind(key, 0) != 0) continue;
    char* end = nullptr;
    std::string v = line.substr(key.size());
    unsigned long uid = std::strtoul(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0') break;
    return LookupUser(static_cast<uid_t>(uid));
  }
  return Error::New("platform: nobody is signed in");
}

Error SetSignedInUser(std::optional<uid_t> uid) {
  if (Root().empty()) return Error::New("platform: the signed-in user can only be set under a redirecting root");
  std::string path = seatFile();
  if (Error e = MakeDirs(path.substr(0, path.rfind('/')), 0755)) return e;
  std::ofstream out(path, std::ios::trunc);
  out << "IS_SEAT0=1\n";
  if (uid) out << "ACTIVE_UID=" << *uid << "\n";
  out.close();
  if (!out) return Errorf("platform: cannot write %s", path);
  return {};
}

bool RunningAsSystem() { return geteuid() == 0; }

Error RunAsUser(const User& user, const std::function<Error()>& fn) {
  std::vector<gid_t> groups = groupsOf(user);
  Error result;
  auto t = StartThread([&] {
    Creds before = threadCreds();
    Error err;
    if (!setThreadCreds(user.uid, user.gid, groups, &err)) {
      revert(before);
      result = err;
      return;
    }
    result = fn();
    // When reverting fails the thread still carries the user's identity; it ends here either
    // way and is never used for anything else.
    revert(before);
  });
  if (!t.ok()) return Wrap(t.error(), "platform: cannot act as " + user.name);
  t->join();
  return result;
}

}  // namespace qm::platform
