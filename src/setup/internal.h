// The steps behind the installation layout, for its own tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "setup/setup.h"

namespace qm::setup::detail {

// Both paths exist and name one file (device and inode).
bool sameFile(const std::string& a, const std::string& b);

// The program's own files in a folder (names, not folders): the executable, a copy being put in
// place (".new") and set-aside older copies (".old-" and more). Letter case counts: on this
// system another case names another file.
bool isOwnFile(const std::string& name);
std::vector<std::string> ownFiles(const std::string& folder);
// The own files other than the executable.
std::vector<std::string> leftovers(const std::string& folder);
// Deletes every leftover it can (a running set-aside copy stays).
void sweep(const std::string& folder);

// The registered install folder opened to be emptied: a real folder of root's, reached without
// any link. Everything done in it goes through the descriptor, so once it is open, a folder
// renamed away and replaced (or a link put in its place) is never touched.
class Folder {
 public:
  // Fails (IsNotExist when there is none) unless `path` is such a folder.
  static Result<Folder> Open(const std::string& path);
  Folder(Folder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Folder& operator=(Folder&&) = delete;
  ~Folder();

  const std::string& path() const { return path_; }
  std::vector<std::string> ownFiles() const;
  std::vector<std::string> leftovers() const;
  // The entry's inode, 0 when there is none.
  ino_t inode(const std::string& name) const;
  // Deletes the entry unless a process other than `except` runs it.
  Error remove(const std::string& name, pid_t except = 0) const;
  // Whether a process runs the entry (platform::FileInUse).
  bool inUse(const std::string& name) const;
  Error rename(const std::string& from, const std::string& to) const;
  // The folder itself goes, when it is empty and still has its name.
  void removeIfEmpty() const;

 private:
  Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};
// Every leftover deleted that can be; false when some remain, else the folder is removed when
// empty and true.
bool clearLeftovers(const Folder& folder);

// The service manager's process (0 when none answers), whose running the installed program does
// not keep it from being replaced or removed.
pid_t managerPid();

// The prompt's action for the executable, written in place of any there; taken away (none there
// is no failure).
Error writePromptAction(const std::string& exe);
Error removePromptAction();

// The path, ".old-" and the time in nanoseconds since 1970.
std::string setAsideName(const std::string& path);
// Copies `source` to a new file `target` (any file or link of that name is replaced, never
// followed), mode 0755, flushed to the disk before it counts as done; a failed copy leaves no
// target behind.
Error copyFile(const std::string& source, const std::string& target);
// Puts `source` in place as `target` through target + ".new"; a running target is set aside
// and deleted at the next restart.
Error copyExe(const std::string& source, const std::string& target);
// Writes every value of the uninstall registration.
Error registerApp(const Paths& paths, const std::string& version);
Error createShortcut(const std::string& path, const std::string& target, const std::string& dir,
                     const std::string& description, const std::string& icon = "");

// The file this process runs (following a rename of it); "/proc/self/exe" once it was deleted.
std::string runningImage();
// The folders for the finishing copy, each root's alone.
std::vector<std::string> tempDirs();
// Whether `path` is such a copy (a "quillomar-uninstall-<pid>" in one of those folders).
bool isStagedCopy(const std::string& path);
// Deletes the leftovers that were in the folder when it began (an installation may be putting a
// new copy there meanwhile) and then the folder when it is empty, trying until `wait` has
// passed, and after that, `whileRunning`, for as long as a process runs one of them; then what
// remains of those and the folder are deleted at the next restart. A folder that Folder::Open
// refuses is left alone.
void finishDir(const std::string& folder, std::chrono::nanoseconds wait, bool whileRunning = false);
void deleteOnReboot(const std::string& path);

}  // namespace qm::setup::detail
