// The desktop clipboard, as the clipboard package uses it. It keeps the shape of the clipboard
// the package was designed on: one thread at a time opens it (each Open is one try), what it
// holds is text and/or a list of copied files, and a change number moves with every change of
// its content by any program. On Linux it is the X11 CLIPBOARD selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// Result codes of the late offers, those of the clipboard the package was designed on.
inline constexpr uint32_t kClipboardCantOpen = 0x800401D0;
inline constexpr uint32_t kClipboardCantEmpty = 0x800401D1;
inline constexpr uint32_t kClipboardCantSet = 0x800401D2;

// Files on the clipboard whose list is made only when a program asks for it. On X11 other
// programs see copied files (text/uri-list and x-special/gnome-copied-files) and a mark of
// their own, by which this program's CopiedFiles tells them from files that exist here; the
// answer to a program that asks waits (within a bound) until the list is made.
class LateFiles {
 public:
  virtual ~LateFiles() = default;
  // The paths of the copied items, or nothing to refuse the request.
  using Answer = std::function<void(std::optional<std::vector<std::string>> paths)>;
  // A program asks for the list. Called on the clipboard's own thread, so it must not block:
  // `answer` is called once, from any thread (also before Want returns); Want must not call the
  // clipboard itself. No further Want comes before the answer.
  virtual void Want(Answer answer) = 0;
};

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
  // file, or whose path is longer than `maxName` bytes, reads as an empty entry. Nothing when
  // there are none, they cannot be read, or the list is longer than `maxBytes` or holds more
  // than `maxEntries` entries; reading stops as soon as either is clear.
  virtual std::optional<std::vector<std::string>> Files(size_t maxBytes, size_t maxEntries, size_t maxName) = 0;

  // While open: drops the content and makes this program the clipboard's owner; false when
  // ownership could not be taken.
  virtual bool Empty() = 0;

  // While open, after Empty: adds the text (valid UTF-8), or the paths as files copied (not
  // cut); false when the clipboard refuses it.
  virtual bool SetText(const std::string& text) = 0;
  virtual bool SetFiles(const std::vector<std::string>& paths) = 0;

  // Files offered before they exist here (virtual files): other programs see copied files, and
  // the list of paths is made only when one of them asks for it (see LateFiles). This opens and
  // closes the clipboard itself, in one try, and replaces its content. 0 on success, else the
  // failure's result code: kClipboardCantOpen while another thread (or, through the test seam,
  // another program) has it open or there is no clipboard, kClipboardCantSet when ownership
  // could not be taken or it refuses the offer. The clipboard holds its own reference to
  // `files` while they are its content.
  virtual uint32_t OfferLate(std::shared_ptr<LateFiles> files) = 0;
  // Whether `files` are still the clipboard's content (nobody replaced them).
  virtual bool HoldsLate(const LateFiles* files) = 0;
  // Empties the clipboard when `files` are still its content, leaving anything else alone; the
  // result codes of OfferLate.
  virtual uint32_t WithdrawLate(const LateFiles* files) = 0;

  // Test seam for the failures that other programs cause: while `busy`, every Open (and every
  // late offer) fails as while another program holds the clipboard open; while `refuse`,
  // SetText, SetFiles and OfferLate fail.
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
