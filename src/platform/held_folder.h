// Folders that root writes into for everyone (the Start-menu entry, its icons) reached from "/"
// one element at a time without following a link, each of them root's and writable by nobody
// else, and held open: what is then written or deleted in one goes through its descriptor, so
// no link or renamed folder put on the way later sends it anywhere else. Also how others than
// root could change a file or folder, in the words a refusal uses.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>
#include <string_view>

#include "base/result.h"

namespace qm::platform {

// The value a refusal carries: what others than root could change, and how
// (`path` "/home/ann", `reason` "belongs to ann"; `why` is both in one text).
struct Exposed {
  std::string path;
  std::string reason;
  std::string why;
};
Error ExposedError(const std::string& path, const std::string& reason);

// The account's name ("ann"), or "uid 1000" when the uid has none.
std::string AccountName(uid_t uid);
// The group's name ("staff"), or "gid 50".
std::string GroupName(gid_t gid);

// How others than root can change the file or folder `path` (links followed) or open as `fd`,
// whose status is `st`: "belongs to ann", "can be written by every user", "can be written by
// group staff", "can be written by ann" (an access-list entry); empty when they cannot. A folder
// of root's that others may write counts as root's with its sticky bit, which keeps them from
// replacing root's entries in it.
std::string Exposure(const std::string& path, const struct stat& st);
std::string Exposure(int fd, const struct stat& st);

// A folder open for work inside it: whatever happens to its path meanwhile, the names are the
// folder's.
class HeldFolder {
 public:
  HeldFolder(HeldFolder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  HeldFolder& operator=(HeldFolder&& o) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  ~HeldFolder();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The path of `name` in it, for texts.
  std::string pathOf(const std::string& name) const;
  // Writes `data` to a new file beside `name` (never through a link), flushes it to the disk
  // unless not `durable`, and renames it over `name` (a link of that name is replaced, not
  // followed).
  Error writeFile(const std::string& name, std::string_view data, mode_t mode, bool durable = true) const;
  // Deletes `name` when it is a file or a link (a link itself); a missing one gives a failure
  // that IsNotExist recognises, a folder of that name one with EISDIR.
  Error removeFile(const std::string& name) const;

 private:
  friend Result<HeldFolder> OpenRootOnlyFolder(const std::string& path, bool make);
  friend Result<HeldFolder> OpenFolder(const std::string& path);
  HeldFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The names in the folder open as `fd` (without "." and ".."), read through a descriptor of
// their own so that `fd` keeps its place; `path` names the folder in a failure.
Result<std::vector<std::string>> EntryNames(int fd, const std::string& path);

// `path` (absolute, without "." or ".." elements) opened from "/" one element at a time, never
// following a link: every folder on the way and the folder itself must be root's and writable
// by nobody else (as Exposure says). A refusal carries Exposed, a link on the way counting as
// one ("is a symbolic link"), and names the first folder that fails. A missing folder gives a
// failure that IsNotExist recognises, or with `make` is made (root's, 0755).
Result<HeldFolder> OpenRootOnlyFolder(const std::string& path, bool make = false);

// A folder of the process's own, opened as the system looks it up (links followed).
Result<HeldFolder> OpenFolder(const std::string& path);

}  // namespace qm::platform
