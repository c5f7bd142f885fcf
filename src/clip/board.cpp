#include "clip/board.h"

#include <algorithm>
#include <new>

#include "base/utf8.h"
#include "clip/open.h"
#include "platform/x11/clipboard.h"

namespace qm::clip {

platform::Clipboard& SystemBoard::clipboard() const {
  return clipboard_ ? *clipboard_ : platform::DesktopClipboard();
}

uint32_t SystemBoard::Seq() { return clipboard().Seq(); }

std::optional<std::string> SystemBoard::ReadText() {
  platform::Clipboard& cb = clipboard();
  if (!cb.HasText()) return std::nullopt;
  Opened opened(cb);
  if (!opened) return std::nullopt;
  auto block = cb.Text(kMaxReadText);
  if (!block) return std::nullopt;
  std::string_view text(*block);
  text = text.substr(0, text.find('\0'));
  return Utf8Repair(text);
}

Error SystemBoard::WriteText(const std::string& text) {
  std::string block;
  try {
    block = Utf8Repair(text);
    block.erase(std::remove(block.begin(), block.end(), '\0'), block.end());
  } catch (const std::bad_alloc&) {
    return errOutOfMemory();
  }
  platform::Clipboard& cb = clipboard();
  Opened opened(cb);
  if (!opened) return errInUse();
  cb.Empty();
  if (!cb.SetText(block)) return Error::New("clipboard: the text was refused");
  return {};
}

}  // namespace qm::clip
