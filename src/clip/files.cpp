#include "clip/files.h"

#include <algorithm>
#include <cerrno>

#include "base/syserror.h"
#include "base/utf8.h"
#include "clip/open.h"
#include "platform/x11/clipboard.h"

namespace qm::clip {

namespace {

// The length of a name as the clipboard's limit counts it: UTF-16 units.
size_t utf16Units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Utf8Decode(s, i);
    units += r >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

}  // namespace

std::vector<std::string> CopiedFiles() { return CopiedFiles(platform::DesktopClipboard()); }

std::vector<std::string> CopiedFiles(platform::Clipboard& cb) {
  if (!cb.HasFiles()) return {};
  Opened opened(cb);
  if (!opened) return {};
  // A name takes at most 3 bytes of UTF-8 for each of its UTF-16 units, so a path longer than
  // this is too long a name, and is never held whole.
  auto list = cb.Files(kMaxFileList, kMaxCopiedFiles, 3 * kMaxCopiedName - 1);
  if (!list) return {};
  // Kept in place: a list of the largest size is not copied.
  std::erase_if(*list, [](std::string& name) {
    name.resize(std::min(name.size(), name.find('\0')));
    return name.empty() || utf16Units(name) >= kMaxCopiedName;
  });
  return std::move(*list);
}

Error SetFiles(const std::vector<std::string>& paths) { return SetFiles(platform::DesktopClipboard(), paths); }

Error SetFiles(platform::Clipboard& cb, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.find('\0') != std::string::npos) return Error::WithValue(Errno{EINVAL}, "invalid argument");
  }
  if (paths.empty()) return Error::New("clipboard: no files to put on it");
  Opened opened(cb);
  if (!opened) return errInUse();
  cb.Empty();
  if (!cb.SetFiles(paths)) return Error::New("clipboard: the files were refused");
  return {};
}

}  // namespace qm::clip
