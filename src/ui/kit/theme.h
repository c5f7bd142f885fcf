// The colours every window draws with: two palettes of named slots, one of them current for the
// whole process, and the watchers told when the choice changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qm::ui {

// The palette's slots, in their order. None marks a colour that is not taken from a palette.
enum class Slot : int8_t {
  None = -1,
  Accent,
  Link,
  Text,
  Muted,
  OnAccent,
  Window,
  Sidebar,
  Card,
  Field,
  Preview,
  Secondary,
  Line,
  Control,
  Knob,
  Good,
  Warn,
  Bad,
  BadBack,
  Selection,
  Scrim,
  Faint,
};
constexpr int kSlots = 21;
const char* SlotName(Slot s);

// A colour of four 8-bit channels (not premultiplied) that remembers the slot it came from, so
// the layout tree can say which slot a drawing used.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  Slot slot = Slot::None;

  // ImGui's packed form (ABGR in memory order R, G, B, A).
  uint32_t Packed() const { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24; }
  // The same colour with its alpha scaled by f (0..1); the slot stays.
  Color Faded(float f) const;
  bool SameRGBA(const Color& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// An opaque colour from 0xRRGGBB.
Color rgb(uint32_t v);

struct Palette {
  Color slots[kSlots];
  const Color& operator[](Slot s) const { return slots[int(s)]; }
  const Color& Accent() const { return (*this)[Slot::Accent]; }
  const Color& Link() const { return (*this)[Slot::Link]; }
  const Color& Text() const { return (*this)[Slot::Text]; }
  const Color& Muted() const { return (*this)[Slot::Muted]; }
  const Color& OnAccent() const { return (*this)[Slot::OnAccent]; }
  const Color& Window() const { return (*this)[Slot::Window]; }
  const Color& Sidebar() const { return (*this)[Slot::Sidebar]; }
  const Color& Card() const { return (*this)[Slot::Card]; }
  const Color& Field() const { return (*this)[Slot::Field]; }
  const Color& Preview() const { return (*this)[Slot::Preview]; }
  const Color& Secondary() const { return (*this)[Slot::Secondary]; }
  const Color& Line() const { return (*this)[Slot::Line]; }
  const Color& Control() const { return (*this)[Slot::Control]; }
  const Color& Knob() const { return (*this)[Slot::Knob]; }
  const Color& Good() const { return (*this)[Slot::Good]; }
  const Color& Warn() const { return (*this)[Slot::Warn]; }
  const Color& Bad() const { return (*this)[Slot::Bad]; }
  const Color& BadBack() const { return (*this)[Slot::BadBack]; }
  const Color& Selection() const { return (*this)[Slot::Selection]; }
  const Color& Scrim() const { return (*this)[Slot::Scrim]; }
  const Color& Faint() const { return (*this)[Slot::Faint]; }
};

// The two instances, constant for the life of the process.
const Palette& LightPalette();
const Palette& DarkPalette();

// The current palette (one atomic read); every drawing reads its colours through it.
const Palette& pal();
// True while the dark palette is current.
bool Dark();
// Makes the dark (true) or light (false) palette current and, when that changed anything, calls
// every theme watcher outside the watchers' lock.
void SetDark(bool dark);

// The colour of c's slot in the current palette, so a colour kept from frame to frame follows a
// change of light or dark; a colour of no slot stays as it is.
Color live(const Color& c);

// Registers fn to be called after each change of the palette; the returned function removes
// exactly that entry (calling it again changes nothing).
std::function<void()> watchTheme(std::function<void()> fn);

// The text with its first character upper-cased; an empty text stays empty.
std::string capitalize(const std::string& text);
// The text with a final "." unless it already ends in one (an error text from outside may); an
// empty text stays empty.
std::string withPeriod(const std::string& text);
// An error text as a sentence: capitalised, with one final period.
std::string sentence(const std::string& text);

}  // namespace qm::ui
