// The one way this package opens the clipboard: on the calling thread, up to 10 tries 10 ms
// apart, closed again before the operation returns. Opening competes with other programs.
#pragma once

#include "base/error.h"
#include "platform/x11/clipboard.h"

namespace qm::clip {

// True on the first successful try; after each failed try (the tenth too) it sleeps 10 ms.
bool open(platform::Clipboard& clipboard);

// Opens on construction and, when that succeeded, closes on destruction.
class Opened {
 public:
  explicit Opened(platform::Clipboard& clipboard) : clipboard_(clipboard), ok_(open(clipboard)) {}
  ~Opened() {
    if (ok_) clipboard_.Close();
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  platform::Clipboard& clipboard_;
  bool ok_;
};

// "clipboard: another program is using it": opening gave up.
Error errInUse();
// "clipboard: out of memory": preparing what goes on the clipboard failed.
Error errOutOfMemory();

}  // namespace qm::clip
