#include "platform/system/folder_security.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/syserror.h"

namespace qm::platform {

namespace {

// File rights: read data, write and append data, delete children, execute; and the generic ones.
constexpr uint32_t kReadBits = 0x1 | 0x80000000u | 0x10000000u;
constexpr uint32_t kWriteBits = 0x2 | 0x4 | 0x40 | 0x40000000u | 0x10000000u;
constexpr uint32_t kExecuteBits = 0x20 | 0x20000000u | 0x10000000u;

mode_t bits(uint32_t rights) {
  mode_t m = 0;
  if (rights & kReadBits) m |= 4;
  if (rights & kWriteBits) m |= 2;
  if (rights & kExecuteBits) m |= 1;
  return m;
}

struct Modes {
  mode_t owner = 0, others = 0;  // rwx, 0 to 7
  mode_t folder() const { return owner << 6 | others << 3 | others; }
  // A file keeps execute only where it had some.
  mode_t file(mode_t had) const {
    mode_t m = folder();
    return (had & 0111) ? m : (m & ~static_cast<mode_t>(0111));
  }
};

Error setAcl(int fd, mode_t mode, bool folder, const std::string& path) {
  acl_t acl = acl_from_mode(mode);
  if (!acl) return SysError("acl", path, errno);
  Error err;
  // A file system without access lists has no entries that could grant more: the mode is all.
  if (acl_set_fd(fd, acl) != 0 && errno != EOPNOTSUPP) err = SysError("set the access list of", path, errno);
  // The default list: what is made in the folder later gets these bits, whatever its maker's umask.
  if (!err && folder && acl_set_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACL_TYPE_DEFAULT, acl) != 0 &&
      errno != EOPNOTSUPP) {
    err = SysError("set the default access list of", path, errno);
  }
  acl_free(acl);
  // The access list sets the bits; the mode also drops set-id and sticky bits.
  if (!err && ::fchmod(fd, mode) != 0) err = SysError("chmod", path, errno);
  return err;
}

// Protects the open folder or file `fd`, then, for a folder, what it holds: the folder is root's
// alone before its entries are looked at, so nobody else can swap one meanwhile.
Error protect(int fd, const std::string& path, const Modes& m) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  if (::fchown(fd, 0, 0) != 0) return SysError("chown", path, errno);
  const bool folder = S_ISDIR(st.st_mode);
  QM_RETURN_IF_ERROR(setAcl(fd, folder ? m.folder() : m.file(st.st_mode), folder, path));
  if (!folder) return {};

  int it = ::dup(fd);
  DIR* d = it < 0 ? nullptr : ::fdopendir(it);
  if (!d) {
    int code = errno;
    if (it >= 0) ::close(it);
    return SysError("open", path, code);
  }
  Error err;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat cs{};
    if (::fstatat(fd, name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      err = SysError("stat", child, errno);
      break;
    }
    if (S_ISDIR(cs.st_mode) || S_ISREG(cs.st_mode)) {
      int cfd = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (cfd < 0) {
        err = SysError("open", child, errno);
        break;
      }
      err = protect(cfd, child, m);
      ::close(cfd);
    } else if (::fchownat(fd, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
      err = SysError("chown", child, errno);
    } else if (!S_ISLNK(cs.st_mode) && ::fchmodat(fd, name.c_str(), m.file(cs.st_mode), 0) != 0) {
      err = SysError("chmod", child, errno);
    }
    if (err) break;
  }
  ::closedir(d);
  return err;
}

}  // namespace

Error SetFolderSecurity(const std::string& path, const std::vector<AccessRule>& rules) {
  Modes m;
  for (const AccessRule& r : rules) {
    if ((r.Inheritance & (kObjectInherit | kContainerInherit)) != (kObjectInherit | kContainerInherit) ||
        (r.Inheritance & (kInheritOnly | kNoPropagateInherit))) {
      return Errorf("protect %s: only entries that folders and files inherit can be expressed here", path);
    }
    switch (r.Who) {
      case Trustee::System:
      case Trustee::Administrators: m.owner |= bits(r.Rights); break;
      case Trustee::Users:
      case Trustee::AuthenticatedUsers:
      case Trustee::Everyone: m.others |= bits(r.Rights); break;
      default:
        return Errorf("protect %s: an entry for %s cannot be expressed here", path, TrusteeName(r.Who));
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  Error err = protect(fd, path, m);
  ::close(fd);
  return err;
}

}  // namespace qm::platform
