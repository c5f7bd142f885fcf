#include "files/access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "files/paths.h"
#include "platform/folders.h"
#include "platform/session_user.h"

namespace qm::files {

const Error ErrNobodySignedIn = Error::New("nobody is signed in on that computer");

namespace {

// The process's temporary folder is shared by every user here, so this user's part of it is a
// folder of its own that nobody else may have made or replaced by a link.
Result<std::string> privateTemp() {
  std::string tmp = platform::TempDir();
  std::string dir = tmp + "/Quillomar-" + std::to_string(geteuid());
  struct stat st{};
  if (::stat(tmp.c_str(), &st) != 0) {
    // Only missing below a redirecting root; made like the system's own.
    if (Error e = makeDirs(tmp, 0755)) return e;
    ::chmod(tmp.c_str(), 01777);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
  if (::lstat(dir.c_str(), &st) != 0) return pathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return Errorf("%s does not belong to this user", dir);
  }
  return dir;
}

class OwnAccess final : public Access {
 public:
  Error As(const std::function<Error()>& fn) const override { return fn(); }

  Result<std::string> Downloads() const override {
    QM_ASSIGN_OR_RETURN(std::string dir, platform::Downloads());
    if (Error e = makeDirs(dir, 0755)) return e;
    return dir;
  }

  Result<std::string> Staging() const override {
    QM_ASSIGN_OR_RETURN(std::string tmp, privateTemp());
    return tmp + "/paste";
  }
};

class SessionUserAccess final : public Access {
 public:
  Error As(const std::function<Error()>& fn) const override {
    QM_ASSIGN_OR_RETURN(platform::User user, signedIn());
    bool ran = false;
    Error err = platform::RunAsUser(user, [&] {
      ran = true;
      return fn();
    });
    if (err && !ran) return Errorf("cannot act as the signed-in user: %w", err);
    return err;
  }

  Result<std::string> Downloads() const override {
    QM_ASSIGN_OR_RETURN(platform::User user, signedIn());
    QM_ASSIGN_OR_RETURN(std::string dir, platform::Downloads(user));
    // Made as the user, so that it belongs to the user.
    if (Error e = As([&] { return makeDirs(dir, 0755); })) return e;
    return dir;
  }

  Result<std::string> Staging() const override {
    QM_ASSIGN_OR_RETURN(platform::User user, signedIn());
    QM_ASSIGN_OR_RETURN(std::string data, platform::LocalAppData(user));
    return data + "/Temp/Quillomar/paste";
  }

 private:
  static Result<platform::User> signedIn() {
    auto u = platform::SignedInUser();
    if (!u.ok()) return ErrNobodySignedIn;
    return u;
  }
};

}  // namespace

std::shared_ptr<const Access> Own() {
  static const auto own = std::make_shared<const OwnAccess>();
  return own;
}

std::shared_ptr<const Access> SessionUser() {
  if (!runningAsSystem()) return Own();
  static const auto session = std::make_shared<const SessionUserAccess>();
  return session;
}

bool runningAsSystem() { return platform::RunningAsSystem(); }

}  // namespace qm::files
