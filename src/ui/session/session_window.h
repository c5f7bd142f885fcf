// The session window: one per connection, showing the remote screen scaled to fit and carrying
// the user's pointer, keys and clipboard text to it while it has input capture, with its
// toolbar (disconnect, full screen, quality, display, statistics) across the top. The window
// owns the viewer session and closes it when it closes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "clip/board.h"
#include "ui/kit/frame.h"
#include "ui/kit/image.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window.h"
#include "ui/session/file_strip.h"
#include "ui/session/keyhook.h"
#include "ui/session/paste.h"
#include "viewer/session.h"

namespace qm::ui {

class PreviewStore;

// Quality names by value: 0 "Low", 1 "Balanced", 2 "High".
std::string qualityName(int quality);
// The toolbar's status: "%.0f fps · %.1f Mbps · %d ms", and " · " with the route when known.
std::string statusText(const viewer::Stats& st);

// The session window's state record; owned by the window's task, except `capture`.
class SessionWin {
 public:
  viewer::Session* s = nullptr;
  std::string title;
  Theme th;
  uint64_t gen = 0;
  // The session's picture as the window's image, lent by the session (never copied); made by
  // the first frame that draws.
  std::shared_ptr<Image> imgOp;
  Point drawn;       // the picture's size as drawn in the last frame
  unsigned buttons = 0;  // bit 0 primary, 1 secondary, 2 tertiary
  Clickable btnDisplay, btnQuality, btnFull, btnClose;
  Clickable btnEnded;
  int quality = 1;
  bool fullscreen = false;
  // The file strip (with the window's FileOps) and the paste handler, over the session as they
  // see it; absent where a test makes the record without them.
  SessionPasteParts parts;
  std::unique_ptr<FileStrip> files;
  std::unique_ptr<Paster> paste;
  std::atomic<bool> capture{false};
  bool focused = false;
  bool ended = false;
  std::function<void()> unhook;
  bool hookedOK = false;

  // What the window asks of the toolkit (runSession fills them from the window).
  struct WindowOps {
    std::function<void()> close;
    std::function<void(bool)> setFullscreen;
    std::function<void()> focus;
    std::function<void()> redraw;
  } ops;
  // The keyboard hook: the process's one unless a test puts its own in.
  struct HookOps {
    std::function<std::pair<std::function<void()>, bool>(unsigned long, KeySink)> registerSink = registerKeySink;
    std::function<bool(unsigned long, bool)> hold = holdKeys;
  } hook;

  // capture = focused, the session running and the host allowing input. On X the keyboard is
  // grabbed for the window exactly while capture holds (unless the grab is refused, when the
  // window's own key events serve).
  void updateCapture(TimePoint now = {});
  // A configuration event: focus and window mode as the toolkit reports them.
  void configure(bool isFocused, bool isFullscreen, TimePoint now = {});
  Dims layout(const Ctx& ctx);
  // The toolbar's clicks of the previous frame, handled before the frame is laid out; then the
  // bar itself.
  void toolbarClicks();
  Dims toolbar(const Ctx& ctx);
  Dims screen(const Ctx& ctx);
  Dims endedNotice(const Ctx& ctx);
  // The window's native handle came (a handle) or went (0): the key sink follows it.
  void platformEvent(unsigned long handle);
  // The key sink: while capture holds, the key goes to the other computer and is taken.
  bool onKey(uint16_t vk, uint16_t scan, bool down, bool extended);
  // After layout: tells the frame which part changed since the frame before (the toolbar when
  // its texts changed, its status line alone when only the figures there did, the file strip
  // while it shows; the picture's changed part apart, which
  // the window may put straight from the image), or nothing, so that the window redraws only
  // that; the whole window after input, a change of layout or theme.
  void limitDamage(FrameEvent& fe);

 private:
  void input(const Ctx& ctx);
  void sendKey(const InputEvent& e);
  bool overPicture() const;

  unsigned long handle_ = 0;
  bool grabbed_ = false;       // the keyboard is held for this window
  bool grabRefused_ = false;   // the last try to hold it was refused
  TimePoint retryAt_{};        // when to try again after a refusal
  bool sinkActive_ = false;    // the key sink is registered with a working hook
  Point drawnAt_;              // where the picture was drawn in the last frame (window pixels)
  float px_ = -1, py_ = -1;    // the pointer, in window pixels
  std::vector<viewer::Region> changed_;

  // What this frame laid out, and what the frame before showed, for limitDamage.
  struct Shown {
    Point size{-1, -1};
    Rect bar, strip, area, picture;
    Rect status;             // the toolbar's status line, as wide as it may grow
    std::string barText;     // every other text and state the toolbar shows, joined
    std::string statusText;  // its figures
    uint32_t bg = 0;      // the theme, by its window colour
    bool input = false;   // that frame took input
    float py = -1;        // where the pointer was then
  };
  Shown now_, shown_;
  std::optional<Rect> picDamage_;  // the part of the picture this frame changed, when it did
};

// Test seams of the session window: a fixed density and clock, the clipboard, the keeper's
// timings, the keyboard hook, and a look at each presented frame (on the window's task).
struct SessionSeams {
  float scale = 0;
  const Clock* clock = nullptr;
  bool capture = false;
  clip::Board* board = nullptr;  // the desktop's clipboard when absent
  std::chrono::nanoseconds previewFirst = std::chrono::seconds(3);
  std::chrono::nanoseconds previewEvery = std::chrono::seconds(20);
  std::function<void(SessionWin&, FrameEvent&)> afterFrame;
};

// Runs the window of one session until the window is destroyed, then tears everything down
// (the session is closed) and returns. The caller runs it on a task of its own.
void runSession(std::unique_ptr<viewer::Session> s, const std::string& name, const std::string& id,
                std::shared_ptr<PreviewStore> previews, std::function<void(const std::string&)> learn, FileOps files,
                const SessionSeams& seams = {});

// The preview keeper: about `first` after the start, then every `every` while the picture
// changes, and once more at `stop`, stores a picture of the remote screen; it also tells the
// host's name to `learn` once. Closes `stopped` when done.
void keepPreview(viewer::Session& s, const std::string& id, PreviewStore* store,
                 const std::function<void(const std::string&)>& learn, const Signal& stop, Signal stopped,
                 std::chrono::nanoseconds first = std::chrono::seconds(3),
                 std::chrono::nanoseconds every = std::chrono::seconds(20));

}  // namespace qm::ui
