#include "support/testuser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace qm::test {

namespace {

constexpr const char* kName = "qmtest";

std::optional<TestUser> lookup() {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwnam_r(kName, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  return TestUser{res->pw_uid, res->pw_gid, res->pw_name};
}

}  // namespace

std::optional<TestUser> EnsureTestUser(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root to act as a second, unprivileged user";
    return std::nullopt;
  }
  if (auto u = lookup()) return u;
  // Another test binary may be creating it at the same moment; look again either way.
  std::system("useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin qmtest "
              ">/dev/null 2>&1");
  if (auto u = lookup()) return u;
  *why = "could not create the test account qmtest with useradd";
  return std::nullopt;
}

std::string UnprivilegedUser() {
  std::string why;
  auto u = EnsureTestUser(&why);
  return u ? u->name : "";
}

int RunAsUser(const TestUser& user, const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0) {
      _exit(125);
    }
    int rc = fn();
    std::fflush(nullptr);
    _exit(rc);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::string AsUser(const TestUser& user, const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe");
  int rc = RunAsUser(user, [&] {
    close(p[0]);
    return WriteAll(p[1], fn()) ? 0 : 1;
  });
  close(p[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return rc == 0 ? text : "(the child failed: " + std::to_string(rc) + ")";
}

void MakeUserHome(const std::string& root, const TestUser& user) {
  namespace fs = std::filesystem;
  fs::path tmp = fs::temp_directory_path();
  for (fs::path p = root; !p.empty() && p != tmp && p != p.root_path(); p = p.parent_path()) {
    struct stat st{};
    if (stat(p.c_str(), &st) == 0) chmod(p.c_str(), (st.st_mode & 07777) | 0755);
  }
  std::string home = root + "/home/" + user.name;
  fs::create_directories(home);
  chmod((root + "/home").c_str(), 0755);
  if (chown(home.c_str(), user.uid, user.gid) != 0 || chmod(home.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot prepare " + home);
  }
}

}  // namespace qm::test
