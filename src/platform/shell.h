// The shell operations of the command-line layer: administrator rights, running this
// executable elevated, opening web addresses and folders, holding a file against changes, and
// the folder and file pickers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qm::platform {

// "the administrator prompt was declined"
inline constexpr const char* kPromptDeclined = "the administrator prompt was declined";

// Whether this process has administrator rights (effective uid 0).
bool isAdmin();

// The arguments quoted one by one by the command-line rules and joined by single blanks.
std::string joinArgs(const std::vector<std::string>& args);

// Starts this executable elevated with the arguments and does not wait. A declined prompt is
// passed on as the system's failure (kErrCancelled).
Error elevate(const std::vector<std::string>& args);
// The same for another executable.
Error elevateStart(const std::string& path, const std::vector<std::string>& args);
// elevateRun with this executable.
Result<int> elevateWait(const std::vector<std::string>& args);
// Starts the executable elevated and waits for it, up to kElevatedStepLimit (scaled in tests);
// gives its exit status. A declined prompt gives "the administrator prompt was declined"; a
// start that gives nothing to follow gives "could not follow the elevated step"; a step still
// running at the limit is left to finish by itself, and the failure wraps ErrDeadlineExceeded.
Result<int> elevateRun(const std::string& path, const std::vector<std::string>& args);
// How long a waiting caller gives an elevated step, the administrator prompt included.
inline constexpr std::chrono::minutes kElevatedStepLimit{10};

// What to tell a person whose computer has no administrator prompt at all (ErrNoPrompt): the
// same sentence, with the command that does the step in a terminal instead; any other failure
// is given unchanged.
Error sudoAdvice(const Error& e, const std::string& path, const std::vector<std::string>& args);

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
