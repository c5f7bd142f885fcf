// The copied files of the signed-in user, as the desktop worker reads and sets them. The worker
// runs as the system in the user's session; when its own clipboard access finds nothing it
// reads as the user, and as a last resort runs this executable as the user with one of two
// internal helper steps: -copied-files prints the files on the clipboard, -copy-files puts the
// files named on its standard input there.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace qm::platform {
class Clipboard;
}

namespace qm::service {

// How long a helper may take.
inline constexpr auto kHelperDeadline = std::chrono::seconds(5);
// The longest line a helper's output or input may have; reading stops there.
inline constexpr size_t kMaxHelperLine = 4 << 20;

// Running the helper steps.
struct HelperOptions {
  // The program that has the helper steps; empty: this executable.
  std::string Program;
  // The clipboard for setting files in this process when nobody is signed in; null: the
  // desktop's.
  platform::Clipboard* Clipboard = nullptr;
};

// The copied files through a helper run as the user signed in to this process's session: none
// and no error when nobody is signed in there.
Result<std::vector<std::string>> copiedByHelper(const HelperOptions& opts = {});

// Puts the paths on the clipboard as copied files: through a -copy-files helper run as the
// signed-in user, whose own failure text becomes the error; in this process when nobody is
// signed in. A path that holds a line break or NUL cannot travel one to a line and is refused.
Error setCopiedFiles(const std::vector<std::string>& paths, const HelperOptions& opts = {});

// The ways of reading, each replaceable for tests.
struct CopiedWays {
  std::function<std::vector<std::string>()> Direct;    // the worker's own clipboard access
  std::function<bool()> HasText;                       // whether the clipboard holds text
  std::function<std::vector<std::string>()> AsUser;    // read while acting as the signed-in user
  std::function<Result<std::vector<std::string>>()> Helper;
};
// The real ways, on the desktop's clipboard, or on the X display `display`.
CopiedWays DefaultCopiedWays(const std::string& display = "", HelperOptions helper = {});

// The worker's reader of copied files (the host's CopiedFiles hook). Never fails towards the
// host: failures give the empty list and are logged once per distinct text.
class copiedReader {
 public:
  explicit copiedReader(Logf logf, CopiedWays ways = DefaultCopiedWays())
      : logf_(std::move(logf)), ways_(std::move(ways)) {}

  std::vector<std::string> read();

 private:
  Logf logf_;
  CopiedWays ways_;
  std::mutex mu_;  // guards the two texts only, never a clipboard access or a helper run
  std::string how_;
  std::string failed_;
};

// Lines of a helper's text: split at line breaks, trimmed of blanks, empty ones dropped; a line
// longer than kMaxHelperLine ends the list.
std::vector<std::string> helperLines(const std::string& text);

// The copied-files step: every copied file's path on its own line of `out`. Status 0.
int runCopiedFilesStep(std::FILE* out);

// The copy-files step: the paths read from `in`, one to a line, become the clipboard's copied
// files. On failure only the failure's text is written to `out`, and the status is 1. On
// success the status is 0 at once, while a process of the step stays to offer the files until
// another program takes the clipboard over (an X selection lives only as long as its owner).
int runCopyFilesStep(int in, std::FILE* out);

}  // namespace qm::service
