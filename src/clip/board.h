// Clipboard text: the Board that the synchroniser watches and writes, and the system clipboard
// as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace qm::platform {
class Clipboard;
}

namespace qm::clip {

// The longest text that is synchronised, either way, in bytes of UTF-8.
inline constexpr size_t kMaxSyncText = 1 << 20;
// The largest text the system clipboard reads, in bytes.
inline constexpr size_t kMaxReadText = 4 << 20;

class Board {
 public:
  virtual ~Board() = default;
  // The text now on the board; nothing when there is none or it cannot be read.
  virtual std::optional<std::string> ReadText() = 0;
  // A number that changes whenever the board's content changes.
  virtual uint32_t Seq() = 0;
  // Replaces the board's content with the text.
  virtual Error WriteText(const std::string& text) = 0;
};

// The Board over a platform clipboard; without one, over the desktop's clipboard.
class SystemBoard final : public Board {
 public:
  constexpr SystemBoard() = default;
  explicit constexpr SystemBoard(platform::Clipboard* clipboard) : clipboard_(clipboard) {}

  // Reads the text up to its first NUL, with invalid UTF-8 replaced by U+FFFD; an empty text
  // is still a text.
  std::optional<std::string> ReadText() override;
  uint32_t Seq() override;
  // Writes the text without its NUL characters (and invalid UTF-8 replaced by U+FFFD). Fails
  // with "clipboard: out of memory", "clipboard: another program is using it" or
  // "clipboard: the text was refused".
  Error WriteText(const std::string& text) override;

 private:
  platform::Clipboard& clipboard() const;
  platform::Clipboard* clipboard_ = nullptr;
};

// The desktop clipboard, as other packages use it.
inline SystemBoard System;

}  // namespace qm::clip
