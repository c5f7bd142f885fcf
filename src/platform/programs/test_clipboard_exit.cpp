// A process that ends, as a program does, with the desktop's clipboard in use: its connection
// made (on the X server DISPLAY names) and its thread serving, and a static made before it that
// asks it again from its destructor, after main has returned. Ends with 0 when the clipboard was
// still there then, 6 when it was not, 5 when there was no clipboard to begin with (the run would
// show nothing). A clipboard torn down beneath that destructor is read after it was freed, which
// the sanitizer builds report.
#include <unistd.h>

#include <cstdlib>

#include "platform/clipboard.h"

namespace {

struct Late {
  ~Late() {
    if (qm::platform::DesktopClipboard().Seq() == 0) _exit(6);
  }
};

}  // namespace

int main() {
  // Made before the desktop's clipboard, so ended after it.
  static Late late;
  if (qm::platform::DesktopClipboard().Seq() == 0) return 5;
  return 0;
}
