// The widget kit: the per-window theme and the drawing functions every window uses (labels,
// the three kinds of button, cards, fields, dividers, dots, gaps), the toolkit's input states
// (click states, text editors, booleans) and its switch, check box and progress bar. Sizes are
// dp, text sizes sp, colours palette slots.
#pragma once

#include <string>
#include <string_view>

#include "ui/kit/fonts.h"
#include "ui/kit/frame.h"
#include "ui/kit/layout.h"
#include "ui/kit/theme.h"

struct ImGuiInputTextCallbackData;

namespace qm::ui {

// The per-window theme: its typeface, text size and the four roles taken from the palette.
struct Theme {
  std::string_view face = kInterTight;
  float textSize = 14;  // sp
  Color bg, fg, contrastBg, contrastFg;
};
Theme newTheme();
// Copies Window, Text, Accent and OnAccent of the current palette into the theme's roles.
void syncTheme(Theme& th);

enum class TextAlign { Start, Middle, End };

// A text: `size` sp, wrapping at the width it is given unless `maxLines` limits it, in which case
// the last line ends with "…" where the text is cut.
struct Label {
  std::string text;
  Color color;
  float size = 14;
  FontSpec font;
  int maxLines = 0;  // 0: no limit
  TextAlign align = TextAlign::Start;
  Dims operator()(const Ctx& ctx) const;
};
Label label(const Theme& th, Color color, std::string text, float sp);

// A text with the colour it is shown in.
struct Tinted {
  std::string text;
  Color color;
};

// A click state kept by the window: clicks seen while a frame was drawn are handled at the start
// of a later frame (the window is asked for one at once).
class Clickable {
 public:
  // Takes one recorded click; false when none is left.
  bool Clicked();
  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }
  // Makes the area at ctx's origin of `size` clickable for this frame (not while measuring or
  // with input off). A background area lets controls laid over it take their own clicks.
  void Area(const Ctx& ctx, Point size, bool hand = false, bool background = false);
  // Lays `content` out and makes its whole area clickable.
  Dims Layout(const Ctx& ctx, const Widget& content, bool hand = false);
  // Makes the control at ctx's origin of `size` a stop of the keyboard focus (a button, or a
  // check box or switch), whose mark has corners of `radiusDp` (inside its edge when `inside`),
  // and takes a press that the keyboard made on it as a click. True while it has the focus.
  bool Focusable(const Ctx& ctx, Point size, StopKind kind, float radiusDp, bool inside = false);
  // As a person's click would (for tests of a window's logic).
  void Click() { clicks_++; }

 private:
  int clicks_ = 0;
  bool hovered_ = false;
  bool pressed_ = false;
  bool clickedNow_ = false;  // the pointer clicked it in this frame
};

// A text editor's state: the text, its limits and masking, and what happened to it.
class Editor {
 public:
  bool singleLine = true;
  bool submit = false;  // Enter submits
  int maxChars = 0;     // 0: no limit
  bool masked = false;  // each character shown as U+2022

  const std::string& Text() const { return text_; }
  void SetText(std::string t);
  // True once per Enter (when submit is set) since the last call.
  bool Submitted();
  // Focus moves to the editor in the next frame, the caret at the end of the text.
  void Focus();
  bool Focused() const { return focused_; }

  // Lays the editor out in `font` at `sp` (`hint` when empty) filling the width it is given;
  // insets in dp around the text. Used by field().
  Dims Layout(const Ctx& ctx, const FontSpec& font, float sp, const std::string& hint, Color text, Color hintColor,
              Color selection, Inset inset);

 private:
  static int callback(::ImGuiInputTextCallbackData* data);
  std::string text_;
  bool pendingSet_ = false;
  bool wantFocus_ = false;
  bool caretToEnd_ = false;
  bool selectAll_ = false;  // reached with Tab: what is typed replaces the text, as in every field of the desktop
  bool focused_ = false;
  int submits_ = 0;
};

// A boolean kept by the window (switch, check box): Update tells whether a click changed it.
class Bool {
 public:
  bool value = false;
  bool Update();
  Clickable click;

 private:
  friend Dims checkBox(const Ctx&, const Theme&, Bool&, const std::string&, float, float, Color, Color);
  friend Dims toggle(const Ctx&, Bool&, const std::string&, Color, Color, Color);
  bool changed_ = false;
};

// button: SemiBold 13 sp, corners 6 dp, 7 dp above and below and 12 dp beside the text.
// Kind 0 primary (Accent / OnAccent), 1 secondary (Secondary / Text), 2 danger (BadBack / Bad).
enum ButtonKind { kPrimary = 0, kSecondary = 1, kDanger = 2 };
struct ButtonStyle {
  const Theme* th;
  Clickable* click;
  std::string text;
  int kind;
  bool isDefault = false;  // Enter presses it when the focus is on nothing that takes Enter
  bool isCancel = false;   // Escape presses it
  Dims operator()(const Ctx& ctx) const;
  // The page's default button (drawn by the kind its caller gives, primary for most pages).
  ButtonStyle Default() const {
    ButtonStyle b = *this;
    b.isDefault = true;
    return b;
  }
  // The button that cancels or closes what is on top.
  ButtonStyle Cancel() const {
    ButtonStyle b = *this;
    b.isCancel = true;
    return b;
  }
};
ButtonStyle button(const Theme& th, Clickable& click, std::string text, int kind);

// Fills (or outlines, with a line of max(1 px, 1 dp) inside the edge) a rounded rectangle from
// ctx's origin; radius in dp.
void fillRounded(const Ctx& ctx, Point size, Color c, float radiusDp);
void outline(const Ctx& ctx, Point size, Color c, float radiusDp);

// The content inset by 16 dp on a rounded (10 dp) Card background outlined in Line.
Dims card(const Ctx& ctx, const Widget& content);

// A text field: Field background, a 1 dp Control border, corners 6 dp, 9 dp above and below and
// 10 dp beside the text; text in Text, hint in Muted, selection in Selection; "JetBrains Mono"
// when mono, else the theme's typeface, at the theme's text size.
Dims field(const Ctx& ctx, const Theme& th, Editor& ed, const std::string& hint, bool mono);

// Fixed empty gaps.
Dims hspace(const Ctx& ctx, float dp);
Dims vspace(const Ctx& ctx, float dp);
inline Widget hspace(float dp) { return [dp](const Ctx& c) { return hspace(c, dp); }; }
inline Widget vspace(float dp) { return [dp](const Ctx& c) { return vspace(c, dp); }; }

// The width of a 1 dp line in pixels: never less than one, so that a line stays visible where
// a dp is less than half a pixel.
int hairline(const Ctx& ctx);
// A 1 dp bar (at least a pixel) in Line across the whole width it is given.
Dims divider(const Ctx& ctx);
// A filled circle of 8 dp.
Dims dot(const Ctx& ctx, Color c);

// The toolkit's check box: a `boxDp` box in `box` colour, then the label at `sp` in `text`,
// wrapping when it is too long for the width.
Dims checkBox(const Ctx& ctx, const Theme& th, Bool& b, const std::string& text, float sp, float boxDp, Color box,
              Color textColor);
// The toolkit's switch: knob `on` when on, `knobOff` when off, over a `track` coloured track;
// `description` names it for the layout tree.
Dims toggle(const Ctx& ctx, Bool& b, const std::string& description, Color on, Color knobOff, Color track);
// A bar of w × h dp: the track, and from the left a fill of trunc(w × fraction) pixels, drawn
// only when above 0 and then at least as wide as the bar is high.
Dims progressBar(const Ctx& ctx, float fraction, float wDp, float hDp, Color track, Color fill);

}  // namespace qm::ui
