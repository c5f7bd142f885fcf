#include "ui/kit/theme.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "base/utf8.h"

namespace qm::ui {

const char* SlotName(Slot s) {
  static const char* const names[kSlots] = {
      "Accent", "Link",    "Text",      "Muted", "OnAccent", "Window",  "Sidebar",   "Card",  "Field", "Preview", "Secondary",
      "Line",   "Control", "Knob",      "Good",  "Warn",     "Bad",     "BadBack",   "Selection", "Scrim", "Faint"};
  int i = int(s);
  return i >= 0 && i < kSlots ? names[i] : "none";
}

Color rgb(uint32_t v) { return Color{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 0xFF, Slot::None}; }

Color Color::Faded(float f) const {
  Color c = *this;
  c.a = uint8_t(float(a) * f + 0.5f);
  return c;
}

namespace {

Color withAlpha(uint32_t v, uint8_t a) {
  Color c = rgb(v);
  c.a = a;
  return c;
}

Palette make(std::initializer_list<Color> colours) {
  Palette p;
  int i = 0;
  for (Color c : colours) {
    c.slot = Slot(i);
    p.slots[i++] = c;
  }
  return p;
}

const Palette kLight = make({
    rgb(0x007EFF), rgb(0x0067D6), rgb(0x0A2843), rgb(0x47627B), rgb(0xFFFFFF), rgb(0xF4F7FB), rgb(0xE9EFF6),
    rgb(0xFFFFFF), rgb(0xFFFFFF), rgb(0xEDF2F8), rgb(0xE4ECF5), rgb(0xD3DDE8), rgb(0xA9B8C8), rgb(0xFFFFFF),
    rgb(0x14804A), rgb(0x9A6200), rgb(0xC8283C), rgb(0xFCE9EC), withAlpha(0x007EFF, 0x44), withAlpha(0x0A2843, 0x73),
    rgb(0x93A9BE),
});

const Palette kDark = make({
    rgb(0x007EFF), rgb(0x4DA3FF), rgb(0xE4E4E4), rgb(0x9D9D9D), rgb(0xFFFFFF), rgb(0x1E1E1E), rgb(0x252526),
    rgb(0x2D2D2D), rgb(0x1F1F1F), rgb(0x232323), rgb(0x3C3C3C), rgb(0x3E3E42), rgb(0x5F5F5F), rgb(0xC8C8C8),
    rgb(0x4FC98B), rgb(0xE2B24C), rgb(0xF48771), rgb(0x4A2A27), withAlpha(0x007EFF, 0x66), withAlpha(0x000000, 0x99),
    rgb(0x9D9D9D),
});

std::atomic<const Palette*> current{&kLight};

struct Watchers {
  std::mutex mu;
  std::map<int, std::function<void()>> fns;
  int next = 0;
};
Watchers& watchers() {
  static Watchers* w = new Watchers();  // outlives every window task, also at process exit
  return *w;
}

}  // namespace

const Palette& LightPalette() { return kLight; }
const Palette& DarkPalette() { return kDark; }
const Palette& pal() { return *current.load(std::memory_order_acquire); }
bool Dark() { return current.load(std::memory_order_acquire) == &kDark; }

void SetDark(bool dark) {
  const Palette* want = dark ? &kDark : &kLight;
  if (current.exchange(want, std::memory_order_acq_rel) == want) return;
  std::vector<std::function<void()>> call;
  {
    Watchers& w = watchers();
    std::lock_guard<std::mutex> lk(w.mu);
    for (auto& [id, fn] : w.fns) call.push_back(fn);
  }
  for (auto& fn : call) fn();
}

std::function<void()> watchTheme(std::function<void()> fn) {
  Watchers& w = watchers();
  int id;
  {
    std::lock_guard<std::mutex> lk(w.mu);
    id = w.next++;
    w.fns.emplace(id, std::move(fn));
  }
  return [id] {
    Watchers& w = watchers();
    std::lock_guard<std::mutex> lk(w.mu);
    w.fns.erase(id);
  };
}

Color live(const Color& c) { return c.slot == Slot::None ? c : pal()[c.slot]; }

std::string capitalize(const std::string& text) {
  if (text.empty()) return text;
  size_t n = Utf8Decode(text, 0).second;
  return Utf8ToUpper(std::string_view(text).substr(0, n)) + text.substr(n);
}

std::string withPeriod(const std::string& text) {
  return text.empty() || text.back() == '.' ? text : text + ".";
}

std::string sentence(const std::string& text) { return withPeriod(capitalize(text)); }

}  // namespace qm::ui
