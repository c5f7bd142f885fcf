// Checking a folder the user chose, and protecting a custom install folder.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/syserror.h"
#include "base/utf8.h"
#include "platform/services/services.h"
#include "platform/system/folder_security.h"
#include "platform/system/protected.h"
#include "platform/system/security.h"
#include "platform/system/volumes.h"
#include "setup/internal.h"
#include "setup/setup.h"

namespace qm::setup {

namespace {

constexpr const char* kOtherThings = "that folder has other things in it. Choose an empty folder, or a new one";

bool hasControl(const std::string& s) {
  for (unsigned char c : s) {
    if ((c > 0 && c < 0x20) || c == 0x7f) return true;
  }
  return false;
}

// What is in an existing folder that stands in the way of installing into it, as a sentence.
Error takeOverRefusal(const Error& e) {
  const auto* x = e ? e.As<platform::InTheWay>() : nullptr;
  if (!x) return e;
  if (x->reason.empty()) return Error::Wrapped(kOtherThings, e);
  return Error::Wrapped(
      Format("%s %s, so Quillomar will not take it over. Choose an empty folder, or a new one", x->path, x->reason), e);
}

}  // namespace

Error CheckFoldersAbove(const std::string& folder) {
  auto r = platform::CheckRootOnlyFolder(folder);
  if (r.ok()) return {};
  if (const auto* x = r.error().As<platform::Exposed>()) {
    return Errorf("%s %s, so others than the administrators could replace what is installed in it: choose a folder "
                  "inside one that only the administrators can change",
                  x->path, x->reason);
  }
  return r.error();
}

Error CheckDir(const std::string& text) {
  const std::string folder = TrimSpace(text);
  if (folder.empty()) return Error::New("choose a folder to install into");
  if (folder[0] != '/') return Error::New("give the folder in full, starting with /, such as /opt/Quillomar");
  const std::string dir = CleanDir(folder);
  if (dir == "/") return Error::New("choose a folder, not a whole drive");
  // A line break or another control character would break the lines of the Start-menu entry and
  // of every list that shows the folder.
  if (hasControl(dir)) return Error::New("that folder name has control characters, which Quillomar does not allow");
  // A name the registration could not keep as it is would never be found again.
  if (dir.find('\0') != std::string::npos || !Utf8Valid(dir)) {
    return Error::New("that is not a folder name Linux accepts");
  }
  auto kind = platform::VolumeOf(dir);
  if (kind.ok() && *kind == platform::VolumeKind::Memory) {
    return Error::New("choose a folder on one of this computer's own drives, not one kept in memory");
  }
  if (!kind.ok() || *kind != platform::VolumeKind::Fixed) {
    return Error::New("choose a folder on one of this computer's own drives, not a removable or network one");
  }
  // Whoever can change a folder above it can rename the installed folder away and put one of
  // their own, with a program of theirs, in its place.
  QM_RETURN_IF_ERROR(CheckFoldersAbove(dir));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // it will be made
    return SysError("stat", dir, errno);
  }
  // The folder is protected and filled where it is, never through a link to somewhere else.
  if (S_ISLNK(st.st_mode)) return Error::New("that is a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode)) return Error::New("that is a file, not a folder");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return SysError("open", dir, errno);
  bool others = false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat es{};
    if (!detail::isOwnFile(name) || ::lstat((dir + "/" + name).c_str(), &es) != 0 || S_ISDIR(es.st_mode)) {
      others = true;
      break;
    }
  }
  ::closedir(d);
  if (others) return Error::New(kOtherThings);
  return CheckFolderContents(dir);
}

Error CheckFolderContents(const std::string& folder) {
  return takeOverRefusal(platform::CheckTakeOver(folder, detail::isOwnFile));
}

Error Harden(const std::string& folder) {
  QM_ASSIGN_OR_RETURN(platform::SecurityDescriptor sd, platform::ParseSDDL(kFolderSDDL));
  if (!sd.Dacl) return platform::ServiceFailure(platform::kErrObjectNotFound);
  // Looked at again now that every folder on the way exists: one made meanwhile in a sticky
  // folder by someone else is not root's.
  QM_RETURN_IF_ERROR(CheckFoldersAbove(folder));
  QM_RETURN_IF_ERROR(takeOverRefusal(platform::SetFolderSecurity(folder, *sd.Dacl, detail::isOwnFile)));
  return platform::CheckRootOnlyFolder(folder, true).error();
}

}  // namespace qm::setup
