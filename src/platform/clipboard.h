// The desktop clipboard, as the clipboard package uses it. It keeps the shape of the clipboard
// the package was designed on: one thread at a time opens it (each Open is one try), what it
// holds is text and/or a list of copied files, and a change number moves with every change of
// its content by any program. On Linux it is the X11 CLIPBOARD selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // A number that changes whenever the clipboard's content changes; 0 while there is no
  // clipboard at all (no desktop to connect to).
  virtual uint32_t Seq() = 0;

  // Whether the current content offers text, or copied files. Needs no Open.
  virtual bool HasText() = 0;
  virtual bool HasFiles() = 0;

  // One try at opening the clipboard for the calling thread; false while another thread (or,
  // through the test seam, another program) has it open, or when there is no clipboard.
  // Every successful Open is paired with a Close on the same thread.
  virtual bool Open() = 0;
  virtual void Close() = 0;

  // While open: the text in UTF-8 exactly as its owner gave it (it may hold NULs or invalid
  // UTF-8); nothing when there is none, it cannot be read, or it is longer than `maxBytes`.
  virtual std::optional<std::string> Text(size_t maxBytes) = 0;

  // While open: one entry per copied item in the owner's order; an item that is not a local
  // file reads as an empty entry. Nothing when there are none, they cannot be read, or the
  // list is longer than `maxBytes`.
  virtual std::optional<std::vector<std::string>> Files(size_t maxBytes) = 0;

  // While open: drops the content and makes this program the clipboard's owner; false when
  // ownership could not be taken.
  virtual bool Empty() = 0;

  // While open, after Empty: adds the text (valid UTF-8), or the paths as files copied (not
  // cut); false when the clipboard refuses it.
  virtual bool SetText(const std::string& text) = 0;
  virtual bool SetFiles(const std::vector<std::string>& paths) = 0;

  // Test seam for the failures that other programs cause: while `busy`, every Open fails as
  // while another program holds the clipboard open; while `refuse`, SetText and SetFiles fail.
  struct Faults {
    bool busy = false;
    bool refuse = false;
  };
  virtual void SetFaults(const Faults& faults) = 0;
};

// The CLIPBOARD selection of the X display `display` (empty: $DISPLAY). It connects on first
// use and again after losing the server (at most one attempt a second); while we own the
// selection a thread of its own serves other programs' requests.
std::unique_ptr<Clipboard> NewX11Clipboard(const std::string& display = "");

// The clipboard of the desktop this process shows ($DISPLAY), shared by the whole process.
Clipboard& DesktopClipboard();

}  // namespace qm::platform
