// The drawing state of one window, apart from the native window and OpenGL: its ImGui context,
// its font atlas (the collection's faces at the pixel sizes the window asks for), the input
// that waits for the next frame, and what one frame asked of the window (redraws, the pointer
// cursor, a clipboard write). Headless tests drive it without any X display.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/fonts.h"
#include "ui/kit/layout.h"

struct ImGuiContext;
struct ImFont;
struct ImDrawData;
struct ImFontAtlas;

namespace qm::ui {

class Image;

// The toolkit's one process-wide lock. Every ImGui call of every window happens under it, since
// ImGui keeps its current context in one process-wide variable; a window's frame holds it from
// its start to its Present. It knows whether the calling thread holds it, so that what would take
// it again on that thread (opening a window inside a frame) can fail instead of waiting for itself.
class ToolkitLock {
 public:
  void lock();
  void unlock();
  // Whether the calling thread holds it.
  static bool HeldHere();

 private:
  std::mutex m_;
};

// One input event as the platform delivers it (window pixels; the toolkit's key names).
struct InputEvent {
  enum Type { MouseMove, MouseButton, Scroll, Key, Char, Focus, Leave } type = MouseMove;
  float x = 0, y = 0;      // MouseMove: the position; Scroll: the offsets
  int code = 0;            // MouseButton: the button; Key: the key
  bool down = false;       // MouseButton, Key: pressed; Focus: focused
  int mods = 0;            // Key: the modifier bits
  uint32_t cp = 0;         // Char: the character
  bool repeat = false;     // Key: one of the pair the keyboard's auto-repeat gives (a release, then a press)
};

// What the pointer should look like over the window.
enum class Cursor { Arrow, Text, Hand, Crosshair };

struct ListState;

// What a control is to the keyboard: a button (Space and Enter press it), a check box or a
// switch (Space flips it), a text field (it takes what is typed).
enum class StopKind { Button, Toggle, Field };

// One control the keyboard focus can rest on, as a frame drew it.
struct FocusStop {
  const void* key = nullptr;  // the control's state, which the window keeps from frame to frame
  StopKind kind = StopKind::Button;
  Rect rect;                  // window pixels
  int radius = 0;             // of the focus mark's corners, pixels
  bool inside = false;        // the mark goes inside the rectangle (a control that fills to the window's edge)
  Rect clip;                  // what of the window shows the control
  const ListState* list = nullptr;  // the scrolling list it is in, and that list's area
  Rect listArea;
  bool active = false;        // a field being typed in
  bool submits = false;       // a field that takes Enter itself
};

// The file that keeps the sizes and characters the windows drew (the user's own, beside the
// settings), so that a window of a later run rasterises them while its drawing context is being
// made instead of learning them from its first frame. Without it they are kept for the process.
void KeepFontSizesIn(const std::string& path);

class Frame {
 public:
  explicit Frame(const FontCollection& collection = fonts());
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // The toolkit's lock (above).
  static ToolkitLock& Lock();

  // Starts a frame (the lock held): applies as much of `input` as one frame takes (a button or
  // key that changes twice, or text typed after a key, waits for the next frame), and gives the
  // root layout context. `more` tells whether input is left for another frame.
  // `beforeNewFrame` runs once the atlas is final for the frame (true when it was rebuilt), for the
  // renderer's own per-frame step.
  Ctx Begin(Point size, float scale, TimePoint now, std::deque<InputEvent>& input, bool* more,
            const std::function<void(bool)>& beforeNewFrame = nullptr);
  // Ends the frame; its draw data is ready until the next Begin.
  void End();
  ImDrawData* DrawData() const;
  const Tree& LastTree() const { return tree_; }
  Tree& tree() { return tree_; }

  float Scale() const { return scale_; }
  TimePoint Now() const { return now_; }
  // The frame took a press, a key, text or a focus change (not only pointer moves).
  bool InputThisFrame() const { return hadInput_; }
  // The input events this frame took, in their order (for windows that pass them on whole).
  const std::vector<InputEvent>& Events() const { return taken_; }

  // The font for spec at `sp`, at this frame's scale. A size the atlas lacks is added before the
  // next frame (which is then asked for); meanwhile the nearest baked size stands in.
  // A masked font draws every "*" as U+2022 (the mark that masked editors show per character).
  ImFont* Font(const FontSpec& spec, float sp, bool masked = false);
  // The line height in pixels of spec at `sp`: what a font of that size is drawn at.
  float FontPx(const FontSpec& spec, float sp) const;
  // Notes the characters of `text` that the atlas lacks but some face has; they are added
  // before the next frame.
  void NoteText(std::string_view text);
  // Rebuilds the atlas when the last frame asked for something it lacked (outside a frame, lock
  // held). True when it was rebuilt: the renderer must upload the atlas again.
  bool RebuildFonts();
  // Before the first frame (takes the lock): bakes the sizes and characters that windows drew
  // before at `scale` (0: at the density they were drawn at), so that the first frame has them.
  void Prepare(float scale);
  // Whether the last frame asked for fonts or characters the atlas lacks.
  bool FontsWanted() const { return !wantedFonts_.empty() || !pendingChars_.empty(); }
  ImFontAtlas* Atlas() const;
  // The face and weight that drew a font, for the layout tree ("Inter Tight SemiBold").
  std::string FontName(const FontSpec& spec) const;

  // Asked during the frame: a redraw as soon as possible, or at a time.
  void RequestRedraw() { redrawNow_ = true; }
  void RequestRedrawAt(TimePoint t);
  bool RedrawNow() const { return redrawNow_; }
  // Asked during the frame: the keyboard focus moves in the next frame, so a press that comes
  // with it waits a frame more (the item taking the focus would hold the press from its target).
  void HoldPressesOneFrame() { holdPresses_ = true; }
  std::optional<TimePoint> RedrawAt() const { return redrawAt_; }
  void SetCursor(Cursor c) { cursor_ = c; }
  Cursor WantedCursor() const { return cursor_; }

  // The clipboard: writes are kept until the window takes them; reads go to `reader`.
  void WriteClipboard(std::string text) { clipboardOut_ = std::move(text); }
  std::optional<std::string> TakeClipboardWrite();
  std::function<std::string()> reader;

  // The window's textures: the texture of an image drawn in this frame, brought up to date.
  // Absent without a renderer (headless frames draw no pictures).
  std::function<unsigned(const std::shared_ptr<Image>&)> texture;

  // The window's content is built inside one root ImGui window; lists open child windows.
  ImGuiContext* Context() const { return ctx_; }

  // The keyboard's way through the window's controls. Tab and Shift+Tab move the focus through
  // the controls in the order they were drawn (reading order), Space presses or flips the
  // focused button or check box, Enter presses the focused button or else the page's default
  // one, Escape presses the page's cancelling one. Off, those keys only reach the window's own
  // events (a session window's picture sends them to the other computer).
  void SetKeyboardNavigation(bool on) { nav_ = on; }
  bool KeyboardNavigation() const { return nav_; }
  // Called by a control while it is drawn (not measured, input on): registers it as a focus stop
  // of this frame, in drawing order, and tells whether it has the focus. `ctx` gives its place,
  // its clip and its list.
  bool Stop(const Ctx& ctx, FocusStop stop);
  // True once when the keyboard pressed `key` (Space or Enter on it, Enter or Escape for the page).
  bool TakeActivation(const void* key);
  // The buttons Enter and Escape press when the focus is on nothing that takes them: offered by
  // the buttons as they are drawn; the last one offered in a frame (the page on top) holds.
  void OfferDefault(const void* key) { default_ = key; }
  void OfferCancel(const void* key) { cancel_ = key; }
  // The control that has the focus (null: none), and whether its mark shows (the keyboard moved
  // it there; a press of the pointer hides the mark until the keyboard is used again).
  const void* Focus() const { return focus_; }
  bool FocusVisible() const { return focusVisible_; }
  // A click moved the focus to `key`: the mark stays hidden.
  void SetFocus(const void* key) { focus_ = key; }
  // The focus moved to `key` by the keyboard at the end of the last frame (a field then takes it).
  bool FocusMovedTo(const void* key) const { return moved_ && focus_ == key; }
  // The focus moved by the keyboard at the end of the last frame (a field that had it lets go).
  bool FocusMoved() const { return moved_; }
  // Whether the focus is on a button, which takes Enter itself (windows that read Enter from the
  // frame's events leave it then).
  bool FocusOnButton() const;
  // Moves the focus `steps` stops on (back when negative), round the window, as Tab does; at
  // the end of the frame, over the stops it drew.
  void MoveFocus(int steps) { focusSteps_ += steps; }
  // This frame moves the focus: every item of a scrolling list is drawn, also those out of view,
  // so that each is a stop to go to.
  bool Navigating() const;
  // The scroll a list is to move by in this frame, in pixels, to bring the focus into view.
  float TakeScroll(const ListState* list);
  // The stops of the last frame, in drawing order.
  const std::vector<FocusStop>& Stops() const { return lastStops_; }

 private:
  struct FontKey {
    int face;
    int px;
    bool masked = false;
    bool operator<(const FontKey& o) const {
      if (face != o.face) return face < o.face;
      if (px != o.px) return px < o.px;
      return masked < o.masked;
    }
  };
  void addFont(const FontKey& k);
  // After a rebuild: what the atlas holds joins the sizes kept for later windows.
  void learnSizes();
  void applyInput(std::deque<InputEvent>& input, bool* more);
  // The keyboard's moves of this frame, over the stops it drew, and the focus mark.
  void endNavigation();
  void moveFocus(int steps);
  const FocusStop* focusedStop(const std::vector<FocusStop>& stops) const;

  const FontCollection& fonts_;
  ImGuiContext* ctx_ = nullptr;
  std::map<FontKey, ImFont*> baked_;
  std::set<FontKey> wantedFonts_;
  std::set<uint32_t> extraChars_;     // beyond the base ranges, added on demand
  std::set<uint32_t> pendingChars_;   // noticed this frame, not yet in the atlas
  std::vector<uint16_t> ranges_;      // the glyph ranges of the current atlas
  std::string clipboardIn_;
  std::optional<std::string> clipboardOut_;
  Tree tree_;
  std::vector<InputEvent> taken_;
  float scale_ = 1;
  TimePoint now_{};
  TimePoint lastFrame_{};
  bool hadInput_ = false;
  bool redrawNow_ = false;
  bool holdPresses_ = false;
  std::optional<TimePoint> redrawAt_;
  Cursor cursor_ = Cursor::Arrow;
  bool inFrame_ = false;

  // Keyboard focus.
  struct NavKey {
    int key;
    bool shift;
  };
  bool nav_ = true;
  std::vector<NavKey> navKeys_;  // Tab, Space, Enter and Escape of this frame, in order
  int focusSteps_ = 0;
  const void* focus_ = nullptr;
  size_t focusIndex_ = 0;        // where among the stops it was last found
  bool focusVisible_ = false;
  bool moved_ = false;           // moved by the keyboard at the end of the last frame
  // A field reached with Tab asks the toolkit for the focus in the next frame, which gives it
  // in the one after: keys and text wait for those two frames, so that none is lost.
  int holdTyping_ = 0;
  static constexpr int kHoldFrames = 2;
  std::vector<FocusStop> stops_, lastStops_;
  const void* default_ = nullptr;
  const void* cancel_ = nullptr;
  std::set<const void*> activate_;        // pressed by the keyboard, for this frame's controls
  std::map<const ListState*, float> scroll_;  // this frame's scrolling into view
};

}  // namespace qm::ui
