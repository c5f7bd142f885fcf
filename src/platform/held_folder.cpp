#include "platform/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/file_write.h"

namespace qm::platform {

namespace {

// The access list as the kernel keeps it ("system.posix_acl_access"): a version, then entries
// of a tag, the permissions and an id.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02, kAclGroup = 0x08;
constexpr uint16_t kAclWrite = 0x02;

// Who besides root an access list (`raw`, `n` bytes) lets write, or empty. The group bits of a
// file with such a list are its mask, so only then can an entry grant writing.
std::string aclWriters(const unsigned char* raw, ssize_t n, const struct stat& st) {
  if (!(st.st_mode & S_IWGRP) || n < 4) return "";
  auto u16 = [&](size_t at) { return uint16_t(raw[at] | raw[at + 1] << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
  if (u32(0) != kAclVersion) return "";
  for (size_t at = 4; at + 8 <= size_t(n); at += 8) {
    const uint16_t tag = u16(at), perm = u16(at + 2);
    const uint32_t id = u32(at + 4);
    if (!(perm & kAclWrite) || id == 0) continue;
    if (tag == kAclUser) return "can be written by " + AccountName(id);
    if (tag == kAclGroup) return "can be written by group " + GroupName(id);
  }
  return "";
}

std::string exposure(const struct stat& st, const std::function<ssize_t(void*, size_t)>& readAcl) {
  if (st.st_uid != 0) return "belongs to " + AccountName(st.st_uid);
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return "";
  if (st.st_mode & S_IWOTH) return "can be written by every user";
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return "can be written by group " + GroupName(st.st_gid);
  if (!(st.st_mode & S_IWGRP)) return "";
  unsigned char raw[4096];
  const ssize_t n = readAcl(raw, sizeof raw);
  return aclWriters(raw, n, st);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

Result<std::vector<std::string>> EntryNames(int fd, const std::string& path) {
  const int it = ::dup(fd);
  DIR* d = it < 0 ? nullptr : ::fdopendir(it);
  if (!d) {
    const int code = errno;
    if (it >= 0) ::close(it);
    return SysError("open", path, code);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

Error ExposedError(const std::string& path, const std::string& reason) {
  std::string why = path + " " + reason;
  return Error::WithValue(Exposed{path, reason, why}, why);
}

std::string AccountName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name && *res->pw_name) {
    return res->pw_name;
  }
  return Format("uid %d", uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{}, *res = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res && res->gr_name && *res->gr_name) {
    return res->gr_name;
  }
  return Format("gid %d", gid);
}

std::string Exposure(const std::string& path, const struct stat& st) {
  return exposure(st, [&](void* b, size_t n) { return ::getxattr(path.c_str(), "system.posix_acl_access", b, n); });
}

std::string Exposure(int fd, const struct stat& st) {
  return exposure(st, [&](void* b, size_t n) { return ::fgetxattr(fd, "system.posix_acl_access", b, n); });
}

HeldFolder& HeldFolder::operator=(HeldFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HeldFolder::pathOf(const std::string& name) const { return join(path_, name); }

Error HeldFolder::writeFile(const std::string& name, std::string_view data, mode_t mode, bool durable) const {
  return WriteFileAtomicAt(fd_, path_, name, data, mode, {.durable = durable});
}

Error HeldFolder::removeFile(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return SysError("remove", pathOf(name), errno);
  return {};
}

Result<HeldFolder> OpenRootOnlyFolder(const std::string& path, bool make) {
  if (path.empty() || path[0] != '/') return SysError("open", path, EINVAL);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", "/", errno);
  HeldFolder held(fd, "/");
  auto check = [&]() -> Error {
    struct stat st{};
    if (::fstat(held.fd(), &st) != 0) return SysError("stat", held.path(), errno);
    if (std::string why = Exposure(held.fd(), st); !why.empty()) return ExposedError(held.path(), why);
    return {};
  };
  QM_RETURN_IF_ERROR(check());
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return SysError("open", path, EINVAL);
    const std::string next = join(held.path(), name);
    bool made = false;
    int child = ::openat(held.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0 && errno == ENOENT && make) {
      if (::mkdirat(held.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", next, errno);
      made = true;
      child = ::openat(held.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (child < 0) {
      const int code = errno;
      struct stat ls{};
      if ((code == ELOOP || code == ENOTDIR) && ::fstatat(held.fd(), name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(ls.st_mode)) {
        return ExposedError(next, "is a symbolic link");
      }
      return SysError("open", next, code);
    }
    held = HeldFolder(child, next);
    // Readable by everyone whatever the umask: what is put in it is for every user.
    if (made) {
      struct stat st{};
      if (::fstat(child, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(child, 0755) != 0) {
        return SysError("chmod", next, errno);
      }
    }
    QM_RETURN_IF_ERROR(check());
  }
  return held;
}

Result<HeldFolder> OpenFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  return HeldFolder(fd, path);
}

}  // namespace qm::platform
