// The shell operations of the command-line layer: opening web addresses and folders, holding a
// file against changes, and the folder and file pickers. Administrator rights and running this
// executable elevated are the administrator prompt's (platform/services/elevation.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qm::platform {

// Opens an address that begins with "https://" or "http://" (in lower case) in the browser;
// anything else, and a failure, is ignored.
void openURL(const std::string& address);
// Opens an existing folder in the file manager; anything else, and a failure, is ignored.
void showFolder(const std::string& path);
// What opening goes to: by default the desktop's opener (xdg-open), started and not waited
// for. Tests record the requests instead. Null restores the default.
using ShellOpener = std::function<void(const std::string& verb, const std::string& target)>;
void SetShellOpener(ShellOpener opener);

// A file held against changes. Linux cannot keep others from writing, renaming or deleting a
// file, so the hold is a sealed copy of its bytes (a memory file that nobody can write, grow or
// shrink); Path names that copy for this process and the programs it starts, so what is checked
// through it is exactly what runs.
class HeldFile {
 public:
  ~HeldFile();  // the release
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  const std::string& Source() const { return source_; }
  // "/proc/self/fd/N": readable here, runnable here and by elevateRun.
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

 private:
  friend Result<std::unique_ptr<HeldFile>> holdFile(const std::string& path);
  HeldFile(int fd, std::string source);
  int fd_;
  std::string source_, path_;
};
Result<std::unique_ptr<HeldFile>> holdFile(const std::string& path);

// The folder and file pickers. The window toolkit supplies the dialogs; until it does (and in
// tests, where scripted answers stand in for the user) a picker without a handler is cancelled.
struct PickerRequest {
  bool folders = false;          // a folder picker; otherwise several existing files
  std::string title;
  std::string okLabel;           // empty: the dialog's own
  std::string startFolder;       // empty: the dialog's own default
};
// The chosen paths, or nothing when cancelled.
using PickerHandler = std::function<std::optional<std::vector<std::string>>(const PickerRequest&)>;
void SetPickerHandler(PickerHandler handler);

// Gives (chosen folder, true), or (empty, false) when cancelled. The dialog opens at the
// nearest existing folder of `startPath`, or at its own default when only the root exists.
std::pair<std::string, bool> browseFolder(const std::string& title, const std::string& startPath);
// The chosen files in order; empty when cancelled or on failure.
std::vector<std::string> pickFiles(const std::string& title);

}  // namespace qm::platform
