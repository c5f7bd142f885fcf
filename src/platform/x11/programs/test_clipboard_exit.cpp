// A process that ends, as a program does, with the desktop's clipboard in use: its connection
// made (on the X server DISPLAY names) and its thread serving, and a static made before it that
// asks it again from its destructor, after main has returned, and then has another connection take
// the clipboard, so that the serving thread is at work in Xlib as the process ends.
// Ends with 0 when the clipboard was still there after main, 6 when it was not, 5 when there was
// no clipboard to begin with and 7 when the other connection could not be made (the run would show
// nothing). A clipboard torn down beneath that destructor is read after it was freed, and a
// serving thread still in Xlib as Xlib itself ends races with its end: the sanitizer builds
// report both.
#include <unistd.h>

#include "platform/x11/clipboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

// Another connection to the same server, which takes the clipboard when asked. It asks XFixes
// first, as the screen's connection does: Xfixes then looks the clipboard's connection up anew,
// under Xlib's process-wide lock, when the serving thread reads the notice.
struct OtherConnection {
  Display* d = nullptr;
  Window w = 0;
  Atom clipboard = 0;

  bool Open() {
    d = XOpenDisplay(nullptr);
    if (!d) return false;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    XSync(d, False);
    return true;
  }
  void TakeClipboard() {
    int event = 0, error = 0;
    XFixesQueryExtension(d, &event, &error);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
  }
};

OtherConnection other;

struct Late {
  ~Late() {
    if (qm::platform::DesktopClipboard().Seq() == 0) _exit(6);
    other.TakeClipboard();
    // Time for the serving thread to meet the notice; nothing here waits on it otherwise.
    usleep(200 * 1000);
  }
};

}  // namespace

int main() {
  // Made before the desktop's clipboard, so ended after it.
  static Late late;
  if (qm::platform::DesktopClipboard().Seq() == 0) return 5;
  if (!other.Open()) return 7;
  return 0;
}
