#include "platform/system/folder_security.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/held_folder.h"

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

// What in the folder open as `fd` (whose owner is `owner`) stands in the way of taking it over.
Error inTheWay(int fd, const std::string& path, uid_t owner, const OwnName& own) {
  QM_ASSIGN_OR_RETURN(const std::vector<std::string> names, EntryNames(fd, path));
  Error err;
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      err = SysError("stat", child, errno);
      break;
    }
    std::string reason;
    if (st.st_uid == 0) {
      // Root's already: only a file with other names would take those along.
      if (S_ISREG(st.st_mode) && st.st_nlink != 1) reason = "has other names too (a hard link)";
    } else if (!own || !own(name)) {
      err = Error::WithValue(InTheWay{child, ""}, child + " is not one of the program's own files");
      break;
    } else if (S_ISLNK(st.st_mode)) {
      reason = "is a symbolic link";
    } else if (!S_ISREG(st.st_mode)) {
      reason = "is not a plain file";
    } else if (st.st_nlink != 1) {
      reason = "has other names too (a hard link)";
    } else if (st.st_uid != 0 && st.st_uid != owner) {
      reason = "belongs to " + AccountName(st.st_uid);
    }
    if (!reason.empty()) {
      err = Error::WithValue(InTheWay{child, reason}, child + " " + reason);
      break;
    }
  }
  return err;
}

// The folder's owner, mode and access lists, to put back when taking it over is refused after
// it was locked.
struct Kept {
  struct stat st{};
  acl_t access = nullptr, defaults = nullptr;
  ~Kept() {
    if (access) acl_free(access);
    if (defaults) acl_free(defaults);
  }
};

void putBack(int fd, const Kept& k) {
  (void)::fchown(fd, k.st.st_uid, k.st.st_gid);
  if (k.access) (void)acl_set_fd(fd, k.access);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (k.defaults && acl_entries(k.defaults) > 0) {
    (void)acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, k.defaults);
  } else {
    (void)acl_delete_def_file(self.c_str());
  }
  (void)::fchmod(fd, k.st.st_mode & 07777);
}

// Protects the open folder `fd` and takes over what it holds. Nothing changes before what is
// in it has been looked at; then nobody else may change the folder while it is looked at
// again, and a refusal then puts the folder back as it was.
Error protect(int fd, const std::string& path, const Modes& m, const OwnName& own) {
  Kept k;
  if (::fstat(fd, &k.st) != 0) return SysError("stat", path, errno);
  QM_RETURN_IF_ERROR(inTheWay(fd, path, k.st.st_uid, own));
  k.access = acl_get_fd(fd);
  k.defaults = acl_get_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACL_TYPE_DEFAULT);
  // Locked: root's, and writable by nobody else (an access list's entries are masked by the group bits).
  if (::fchown(fd, 0, 0) != 0) return SysError("chown", path, errno);
  if (::fchmod(fd, k.st.st_mode & 0755) != 0) {
    Error e = SysError("chmod", path, errno);
    putBack(fd, k);
    return e;
  }
  if (Error e = inTheWay(fd, path, k.st.st_uid, own)) {
    putBack(fd, k);
    return e;
  }
  QM_RETURN_IF_ERROR(setAcl(fd, m.folder(), true, path));

  QM_ASSIGN_OR_RETURN(const std::vector<std::string> names, EntryNames(fd, path));
  Error err;
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat ls{};
    if (::fstatat(fd, name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // root's own program going meanwhile
      err = SysError("stat", child, errno);
      break;
    }
    if (!S_ISREG(ls.st_mode)) continue;  // root's own link or folder, left as it is
    int cfd = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (cfd < 0) {
      if (errno == ENOENT) continue;
      err = SysError("open", child, errno);
      break;
    }
    // The entry that was looked at, still: the folder is nobody else's by now.
    struct stat st{};
    if (::fstat(cfd, &st) != 0) {
      err = SysError("stat", child, errno);
    } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      err = Error::WithValue(InTheWay{child, "has other names too (a hard link)"},
                             child + " has other names too (a hard link)");
    } else if (::fchown(cfd, 0, 0) != 0) {
      err = SysError("chown", child, errno);
    } else {
      err = setAcl(cfd, m.file(st.st_mode), false, child);
    }
    ::close(cfd);
    if (err) break;
  }
  return err;
}

}  // namespace

Error CheckTakeOver(const std::string& path, const OwnName& own) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st{};
  Error err = ::fstat(fd, &st) != 0 ? SysError("stat", path, errno) : inTheWay(fd, path, st.st_uid, own);
  ::close(fd);
  return err;
}

Error SetFolderSecurity(const std::string& path, const std::vector<AccessRule>& rules, const OwnName& own) {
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
  Error err = protect(fd, path, m, own);
  ::close(fd);
  return err;
}

}  // namespace qm::platform
