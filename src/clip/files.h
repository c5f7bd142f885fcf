// The clipboard's lists of copied files: what a file manager put there when files were
// copied, and received files put there as copied (not cut), so that they can be pasted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::platform {
class Clipboard;
}

namespace qm::clip {

// A longer list is ignored as a whole.
inline constexpr size_t kMaxCopiedFiles = 100000;
// A name of this many UTF-16 units or more is skipped.
inline constexpr size_t kMaxCopiedName = 32768;
// The largest list read, in bytes as the clipboard holds it.
inline constexpr size_t kMaxFileList = 64 << 20;

// The paths of what is copied as files, in clipboard order; empty when there are none or they
// cannot be read. Without a clipboard given, the desktop's.
std::vector<std::string> CopiedFiles();
std::vector<std::string> CopiedFiles(platform::Clipboard& clipboard);

// Replaces the clipboard's content with the paths as copied files. Fails with "invalid
// argument" for a path holding a NUL, "clipboard: no files to put on it",
// "clipboard: another program is using it" or
// "clipboard: the files were refused" (the clipboard is then empty).
Error SetFiles(const std::vector<std::string>& paths);
Error SetFiles(platform::Clipboard& clipboard, const std::vector<std::string>& paths);

}  // namespace qm::clip
