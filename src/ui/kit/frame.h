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

#include "ui/kit/fonts.h"
#include "ui/kit/layout.h"

struct ImGuiContext;
struct ImFont;
struct ImDrawData;
struct ImFontAtlas;

namespace qm::ui {

class Image;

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

class Frame {
 public:
  explicit Frame(const FontCollection& collection = fonts());
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Every ImGui call of every window happens under this one lock: the toolkit keeps its current
  // context in one process-wide variable.
  static std::mutex& Lock();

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
  void applyInput(std::deque<InputEvent>& input, bool* more);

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
};

}  // namespace qm::ui
