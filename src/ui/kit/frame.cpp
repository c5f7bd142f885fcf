#include "ui/kit/frame.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/file_write.h"

namespace qm::ui {

namespace {

// The characters every atlas holds: ASCII, the no-break space, the bullet that masks a password,
// the ellipsis that ends a cut text (added by the toolkit, never in a text it is told) and the
// replacement mark. Every glyph costs each size of the atlas its rasterising, so others
// are added when a text needs them (the first frame of a window, which is not shown, tells the
// atlas all that it draws).
constexpr uint16_t kBaseRanges[][2] = {
    {0x0020, 0x007E}, {0x00A0, 0x00A0}, {0x2022, 0x2022}, {0x2026, 0x2026}, {0xFFFD, 0xFFFD},
};

// Hinting rounds every advance to whole pixels; a word space rounded down at a small size (11 sp:
// 2.45 px drawn as 2) is hardly wider than the gaps between capitals, and upper-cased words run
// together. Spaces are rounded up instead, to `px`.
void keepWordSpace(ImFont* font, float px) {
  for (ImWchar c : {ImWchar(' '), ImWchar(0xA0)}) {
    auto* g = const_cast<ImFontGlyph*>(font->FindGlyphNoFallback(c));
    if (!g || g->AdvanceX >= px) continue;
    g->AdvanceX = px;
    if (int(c) < font->IndexAdvanceX.Size) font->IndexAdvanceX[int(c)] = px;
  }
}

bool inBase(uint32_t cp) {
  for (const auto& r : kBaseRanges) {
    if (cp >= r[0] && cp <= r[1]) return true;
  }
  return false;
}

// The sizes and characters windows have drawn, at one density: kept for the process and, where
// the program names a file, across runs. The file is checked against the font collection it
// was written for and read only within bounds; one that does not fit is left unused.
struct SizeCache {
  std::mutex mu;
  std::string path;
  bool loaded = false;
  float scale = 0;
  std::set<std::tuple<int, int, bool>> keys;  // face, pixels, masked
  std::set<uint32_t> chars;
};
SizeCache& sizeCache() {
  static SizeCache* c = new SizeCache();
  return *c;
}

constexpr char kSizeCacheHead[] = "quillomar font sizes 1";
constexpr size_t kMostKeys = 64, kMostChars = 4096;
constexpr int kMostPx = 512;

// What the collection's faces are, for a file written for other fonts to be told apart.
uint64_t collectionStamp(const FontCollection& c) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; i++) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  for (const Face& f : c.faces) {
    for (char ch : f.typeface) mix(uint8_t(ch));
    mix(uint64_t(f.weight));
    mix(f.bytes.size());
    mix(f.codepoints.size());
  }
  return h;
}

void loadSizesLocked(SizeCache& c, const FontCollection& fonts) {
  c.loaded = true;
  if (c.path.empty()) return;
  std::ifstream in(c.path);
  std::string line;
  if (!std::getline(in, line) || line != kSizeCacheHead) return;
  float scale = 0;
  bool stamped = false;
  std::set<std::tuple<int, int, bool>> keys;
  std::set<uint32_t> chars;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string what;
    f >> what;
    if (what == "fonts") {
      std::string hex;
      f >> hex;
      stamped = hex == Format("%016x", collectionStamp(fonts));
    } else if (what == "scale") {
      f >> scale;
    } else if (what == "key") {
      int face = -1, px = 0, masked = 0;
      f >> face >> px >> masked;
      if (face < 0 || face >= int(fonts.faces.size()) || px < 1 || px > kMostPx || keys.size() >= kMostKeys) return;
      keys.insert({face, px, masked != 0});
    } else if (what == "char") {
      uint32_t cp = 0;
      f >> cp;
      if (cp > 0xFFFF || fonts.Covering(cp) < 0 || chars.size() >= kMostChars) return;
      chars.insert(cp);
    } else {
      return;
    }
    if (f.fail()) return;
  }
  if (!stamped || !(scale > 0 && scale < 16)) return;
  c.scale = scale;
  c.keys = std::move(keys);
  c.chars = std::move(chars);
}

void saveSizesLocked(const SizeCache& c, const FontCollection& fonts) {
  if (c.path.empty()) return;
  std::ostringstream text;
  text.precision(9);
  text << kSizeCacheHead << "\n" << Format("fonts %016x\n", collectionStamp(fonts)) << "scale " << c.scale << "\n";
  for (const auto& [face, px, masked] : c.keys) text << "key " << face << " " << px << " " << int(masked) << "\n";
  for (uint32_t cp : c.chars) text << "char " << cp << "\n";
  // A reader never sees half a file. Not flushed to the disk: a file lost in a crash costs only
  // a first frame drawn late, and one left empty or short is not taken. The user's own, as the
  // settings beside it.
  (void)platform::WriteFileAtomic(c.path, text.str(), 0600, {.durable = false});
}

// The keys that work the window's controls (Frame::SetKeyboardNavigation).
bool isNavKey(int key) {
  return key == GLFW_KEY_TAB || key == GLFW_KEY_SPACE || key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER ||
         key == GLFW_KEY_ESCAPE;
}

bool isModifier(int key) {
  return key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT || key == GLFW_KEY_LEFT_CONTROL ||
         key == GLFW_KEY_RIGHT_CONTROL || key == GLFW_KEY_LEFT_ALT || key == GLFW_KEY_RIGHT_ALT ||
         key == GLFW_KEY_LEFT_SUPER || key == GLFW_KEY_RIGHT_SUPER;
}

const char* readClipboard(void* user) {
  auto* f = static_cast<Frame*>(user);
  static thread_local std::string held;  // ImGui copies it before the next call
  held = f->reader ? f->reader() : std::string();
  return held.c_str();
}

void writeClipboard(void* user, const char* text) { static_cast<Frame*>(user)->WriteClipboard(text ? text : ""); }

}  // namespace

void KeepFontSizesIn(const std::string& path) {
  SizeCache& c = sizeCache();
  std::lock_guard<std::mutex> lk(c.mu);
  c.path = path;
  c.loaded = false;
  c.scale = 0;
  c.keys.clear();
  c.chars.clear();
}

namespace {
thread_local bool toolkitLockHeld = false;
}  // namespace

void ToolkitLock::lock() {
  m_.lock();
  toolkitLockHeld = true;
}

void ToolkitLock::unlock() {
  toolkitLockHeld = false;
  m_.unlock();
}

bool ToolkitLock::HeldHere() { return toolkitLockHeld; }

ToolkitLock& Frame::Lock() {
  static ToolkitLock* m = new ToolkitLock();
  return *m;
}

Frame::Frame(const FontCollection& collection) : fonts_(collection) {
  std::lock_guard<ToolkitLock> lk(Lock());
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;  // a blinking caret would redraw an idle window
  // The X server repeats a held key itself (each repeat arrives as one more press); the toolkit's
  // own repeat would add presses to a key that is merely slow to come up while frames are slow.
  io.KeyRepeatDelay = FLT_MAX;
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  io.Fonts->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  io.Fonts->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  io.ClipboardUserData = this;
  io.GetClipboardTextFn = readClipboard;
  io.SetClipboardTextFn = writeClipboard;
  const std::pair<ImGuiKey, int> keys[] = {
      {ImGuiKey_Tab, GLFW_KEY_TAB},       {ImGuiKey_LeftArrow, GLFW_KEY_LEFT}, {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},
      {ImGuiKey_UpArrow, GLFW_KEY_UP},    {ImGuiKey_DownArrow, GLFW_KEY_DOWN}, {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
      {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN}, {ImGuiKey_Home, GLFW_KEY_HOME}, {ImGuiKey_End, GLFW_KEY_END},
      {ImGuiKey_Insert, GLFW_KEY_INSERT}, {ImGuiKey_Delete, GLFW_KEY_DELETE},  {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
      {ImGuiKey_Space, GLFW_KEY_SPACE},   {ImGuiKey_Enter, GLFW_KEY_ENTER},    {ImGuiKey_Escape, GLFW_KEY_ESCAPE},
      {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER}, {ImGuiKey_A, GLFW_KEY_A},     {ImGuiKey_C, GLFW_KEY_C},
      {ImGuiKey_V, GLFW_KEY_V},           {ImGuiKey_X, GLFW_KEY_X},            {ImGuiKey_Y, GLFW_KEY_Y},
      {ImGuiKey_Z, GLFW_KEY_Z},
  };
  for (auto [k, v] : keys) io.KeyMap[k] = v;

  ImGuiStyle& st = ImGui::GetStyle();
  st.WindowPadding = ImVec2(0, 0);
  st.WindowBorderSize = 0;
  st.WindowRounding = 0;
  st.ChildBorderSize = 0;
  st.FrameBorderSize = 0;
  st.ItemSpacing = ImVec2(0, 0);
  st.ItemInnerSpacing = ImVec2(0, 0);
  st.DisabledAlpha = 0.6f;
  st.Colors[ImGuiCol_WindowBg] = ImVec4(0, 0, 0, 0);
  st.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  st.Colors[ImGuiCol_FrameBg] = ImVec4(0, 0, 0, 0);
  st.Colors[ImGuiCol_FrameBgHovered] = ImVec4(0, 0, 0, 0);
  st.Colors[ImGuiCol_FrameBgActive] = ImVec4(0, 0, 0, 0);
  st.Colors[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
  ImGui::SetCurrentContext(prev);
}

Frame::~Frame() {
  std::lock_guard<ToolkitLock> lk(Lock());
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::DestroyContext(ctx_);
  ImGui::SetCurrentContext(prev == ctx_ ? nullptr : prev);
}

ImFontAtlas* Frame::Atlas() const { return ctx_->IO.Fonts; }

void Frame::RequestRedrawAt(TimePoint t) {
  if (!redrawAt_ || t < *redrawAt_) redrawAt_ = t;
}

std::optional<std::string> Frame::TakeClipboardWrite() {
  auto v = std::move(clipboardOut_);
  clipboardOut_.reset();
  return v;
}

std::string Frame::FontName(const FontSpec& spec) const {
  int i = fonts_.Match(spec);
  if (i < 0) return "built-in";
  return fonts_.faces[size_t(i)].typeface + " " + WeightName(fonts_.faces[size_t(i)].weight);
}

float Frame::FontPx(const FontSpec& spec, float sp) const {
  int face = fonts_.Match(spec);
  float px = float(std::max(1, int(std::lround(sp * scale_))));
  return face < 0 ? px : px * fonts_.faces[size_t(face)].lineHeightEm;
}

ImFont* Frame::Font(const FontSpec& spec, float sp, bool masked) {
  FontKey k{fonts_.Match(spec), std::max(1, int(std::lround(sp * scale_))), masked};
  auto it = baked_.find(k);
  if (it != baked_.end()) return it->second;
  wantedFonts_.insert(k);
  redrawNow_ = true;
  ImFont* best = nullptr;
  int bestDist = 0;
  for (auto& [key, font] : baked_) {
    int d = std::abs(key.px - k.px) + (key.face == k.face ? 0 : 1000) + (key.masked == k.masked ? 0 : 100);
    if (!best || d < bestDist) {
      best = font;
      bestDist = d;
    }
  }
  return best ? best : ImGui::GetFont();
}

void Frame::NoteText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    auto [r, n] = Utf8Decode(text, i);
    i += n;
    uint32_t cp = uint32_t(r);
    if (cp > 0xFFFF || inBase(cp) || extraChars_.count(cp) || pendingChars_.count(cp)) continue;
    if (fonts_.Covering(cp) < 0) continue;  // no face has it: the built-in face or the fallback mark draws it
    pendingChars_.insert(cp);
    redrawNow_ = true;
  }
}

void Frame::addFont(const FontKey& k) {
  ImGuiIO& io = ctx_->IO;
  // The face asked for, then each other face that has a character of the atlas that the faces
  // before it lack (a box-drawing character only the monospace face has); those that would add
  // nothing are left out, as each costs the build a copy of its file and a look at every
  // character.
  std::vector<int> order;
  std::vector<uint32_t> lacking;
  for (size_t r = 0; r + 1 < ranges_.size(); r += 2) {
    for (uint32_t cp = ranges_[r]; cp <= ranges_[r + 1]; cp++) {
      if (k.face < 0 || !fonts_.faces[size_t(k.face)].Has(cp)) lacking.push_back(cp);
    }
  }
  if (k.face >= 0) order.push_back(k.face);
  for (int i = 0; i < int(fonts_.faces.size()) && !lacking.empty(); i++) {
    if (i == k.face) continue;
    const Face& f = fonts_.faces[size_t(i)];
    const size_t before = lacking.size();
    lacking.erase(std::remove_if(lacking.begin(), lacking.end(), [&](uint32_t cp) { return f.Has(cp); }), lacking.end());
    if (lacking.size() < before) order.push_back(i);
  }
  ImFont* font = nullptr;
  for (int i : order) {
    const Face& f = fonts_.faces[size_t(i)];
    ImFontConfig cfg;
    cfg.FontData = const_cast<char*>(f.bytes.data());
    cfg.FontDataSize = int(f.bytes.size());
    cfg.FontDataOwnedByAtlas = false;
    cfg.SizePixels = float(k.px) * f.lineHeightEm;  // so that the em is k.px pixels
    cfg.GlyphRanges = reinterpret_cast<const ImWchar*>(ranges_.data());
    cfg.MergeMode = font != nullptr;
    ImFont* added = io.Fonts->AddFont(&cfg);
    if (!font) font = added;
  }
  // The toolkit's own face where the collection has none (it has nothing the collection's
  // faces lack: characters no face has are not asked for).
  if (!font) {
    ImFontConfig builtin;
    builtin.SizePixels = float(k.px);
    font = io.Fonts->AddFontDefault(&builtin);
  }
  baked_[k] = font;
}

bool Frame::RebuildFonts() {
  ImFontAtlas* atlas = ctx_->IO.Fonts;
  if (atlas->IsBuilt() && wantedFonts_.empty() && pendingChars_.empty()) return false;
  std::set<FontKey> keys;
  for (auto& [k, f] : baked_) keys.insert(k);
  keys.insert(wantedFonts_.begin(), wantedFonts_.end());
  wantedFonts_.clear();
  extraChars_.insert(pendingChars_.begin(), pendingChars_.end());
  pendingChars_.clear();

  ranges_.clear();
  for (const auto& r : kBaseRanges) {
    ranges_.push_back(r[0]);
    ranges_.push_back(r[1]);
  }
  for (uint32_t cp : extraChars_) {
    ranges_.push_back(uint16_t(cp));
    ranges_.push_back(uint16_t(cp));
  }
  ranges_.push_back(0);

  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx_);
  atlas->Clear();
  baked_.clear();
  // Before the first frame has said which sizes it draws, the toolkit's own small face alone, so
  // that the frame can be laid out; the sizes it asks for come with the next one.
  if (keys.empty()) {
    static const ImWchar kFew[] = {0x20, 0x3F, 0};
    ImFontConfig builtin;
    builtin.GlyphRanges = kFew;
    atlas->AddFontDefault(&builtin);
  }
  for (const FontKey& k : keys) addFont(k);
  atlas->Build();
  for (auto& [k, font] : baked_) {
    if (k.masked) font->AddRemapChar('*', 0x2022);
    if (k.face >= 0) keepWordSpace(font, std::ceil(fonts_.faces[size_t(k.face)].spaceEm * float(k.px) - 0.01f));  // the em is k.px
  }
  ImGui::SetCurrentContext(prev);
  learnSizes();
  return true;
}

void Frame::learnSizes() {
  SizeCache& c = sizeCache();
  std::lock_guard<std::mutex> lk(c.mu);
  if (!c.loaded) loadSizesLocked(c, fonts_);
  bool changed = false;
  if (c.scale != scale_) {
    // The cache follows the density the windows draw at now.
    c.scale = scale_;
    c.keys.clear();
    c.chars.clear();
    changed = true;
  }
  for (const auto& [k, font] : baked_) {
    if (k.face >= 0 && c.keys.size() < kMostKeys) changed |= c.keys.insert({k.face, k.px, k.masked}).second;
  }
  for (uint32_t cp : extraChars_) {
    if (c.chars.size() < kMostChars) changed |= c.chars.insert(cp).second;
  }
  if (changed) saveSizesLocked(c, fonts_);
}

void Frame::Prepare(float scale) {
  std::set<FontKey> keys;
  std::set<uint32_t> chars;
  {
    SizeCache& c = sizeCache();
    std::lock_guard<std::mutex> lk(c.mu);
    if (!c.loaded) loadSizesLocked(c, fonts_);
    if (c.keys.empty() || (scale > 0 && scale != c.scale)) return;
    scale = c.scale;
    for (const auto& [face, px, masked] : c.keys) keys.insert(FontKey{face, px, masked});
    chars = c.chars;
  }
  std::lock_guard<ToolkitLock> lk(Lock());
  scale_ = scale;
  wantedFonts_.insert(keys.begin(), keys.end());
  for (uint32_t cp : chars) {
    if (!inBase(cp) && !extraChars_.count(cp)) pendingChars_.insert(cp);
  }
  RebuildFonts();
}

void Frame::applyInput(std::deque<InputEvent>& input, bool* more) {
  ImGuiIO& io = ImGui::GetIO();
  bool buttonChanged[5] = {};
  std::set<int> keyChanged;
  bool keyDown = false;
  bool typed = false;
  const bool holdPresses = holdPresses_;
  holdPresses_ = false;
  // A field takes the focus in this frame and what is typed goes to it from the next one on.
  const bool holdTyping = holdTyping_ > 0;
  if (holdTyping_ > 0) holdTyping_--;
  hadInput_ = false;
  taken_.clear();
  navKeys_.clear();
  while (!input.empty()) {
    const InputEvent& e = input.front();
    bool stop = false;
    switch (e.type) {
      case InputEvent::MouseMove:
        // A move after a press or release waits, so the click lands where it was made.
        for (bool b : buttonChanged) stop = stop || b;
        if (!stop) io.MousePos = ImVec2(e.x, e.y);
        break;
      case InputEvent::MouseButton:
        if (e.code < 0 || e.code >= 5) break;
        if (buttonChanged[e.code] || (holdPresses && e.down)) {
          stop = true;
          break;
        }
        if (e.down) focusVisible_ = false;  // the pointer is in use: the focus mark goes until a key moves it
        io.MouseDown[e.code] = e.down;
        buttonChanged[e.code] = true;
        break;
      case InputEvent::Scroll:
        io.MouseWheelH += e.x;
        io.MouseWheel += e.y;
        break;
      case InputEvent::Key:
        if (e.code < 0 || e.code >= 512) break;
        // A modifier that changes after a key went down or text came waits too, so the key and
        // the text keep the modifiers they came with (Ctrl down, then A down and Ctrl up before a
        // frame; text typed just before Ctrl, which ImGui drops while Ctrl is held).
        if (holdTyping || keyChanged.count(e.code) || (isModifier(e.code) && (keyDown || typed))) {
          stop = true;
          break;
        }
        if (isNavKey(e.code)) {
          if (e.down) navKeys_.push_back({e.code, (e.mods & GLFW_MOD_SHIFT) != 0});
          // Tab and Escape are the kit's alone: the toolkit's own handling of them (moving between
          // its fields, an editor undoing what was typed) is left out.
          if (e.code == GLFW_KEY_TAB || e.code == GLFW_KEY_ESCAPE) {
            keyChanged.insert(e.code);
            if (e.down) keyDown = true;
            break;
          }
        }
        io.KeysDown[e.code] = e.down;
        keyChanged.insert(e.code);
        if (e.down && !isModifier(e.code)) keyDown = true;
        break;
      case InputEvent::Char:
        // Text typed after a key (Enter, Backspace...) waits, so the two keep their order.
        if (keyDown || holdTyping) {
          stop = true;
          break;
        }
        io.AddInputCharacter(e.cp);
        typed = true;
        break;
      case InputEvent::Focus:
        io.AddFocusEvent(e.down);
        break;
      case InputEvent::Leave:
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        break;
    }
    if (stop) break;
    // A pointer move or a scroll shows in the frame it arrives in; a press, a key or text may
    // change what was drawn before it, so it gets one frame more.
    if (e.type != InputEvent::MouseMove && e.type != InputEvent::Scroll && e.type != InputEvent::Leave) hadInput_ = true;
    taken_.push_back(e);
    input.pop_front();
  }
  io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
  if (more) *more = !input.empty();
}

Ctx Frame::Begin(Point size, float scale, TimePoint now, std::deque<InputEvent>& input, bool* more,
                 const std::function<void(bool)>& beforeNewFrame) {
  ImGui::SetCurrentContext(ctx_);
  if (scale != scale_) {
    // The sizes baked for the old density are not kept; each text asks for its own again.
    scale_ = scale;
    baked_.clear();
  }
  // Only the sizes and characters that frames have asked for: a frame that asks for more is not
  // shown, and the next one has them.
  bool rebuilt = RebuildFonts();
  if (beforeNewFrame) beforeNewFrame(rebuilt);
  now_ = now;
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(std::max(1, size.x)), float(std::max(1, size.y)));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  float dt = lastFrame_ == TimePoint{} ? 1.0f / 60 : std::chrono::duration<float>(now - lastFrame_).count();
  io.DeltaTime = std::max(dt, 1e-4f);
  lastFrame_ = now;
  applyInput(input, more);
  // Tab given while the keyboard's way through the window is off reaches only the events.
  if (!nav_) navKeys_.clear();
  redrawNow_ = false;
  redrawAt_.reset();
  cursor_ = Cursor::Arrow;
  tree_.Clear();
  ImGui::NewFrame();
  inFrame_ = true;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNavInputs);
  // Keyboard focus lives in the root window unless a layer above took it.
  if (!ctx_->NavWindow) ImGui::FocusWindow(ImGui::GetCurrentWindow());
  Ctx c;
  c.cs = Constraints::Exact(size);
  c.frame = this;
  return c;
}

void Frame::End() {
  if (!inFrame_) return;
  endNavigation();
  ImGui::End();
  if (cursor_ == Cursor::Arrow && ImGui::GetMouseCursor() == ImGuiMouseCursor_TextInput) cursor_ = Cursor::Text;
  ImGui::Render();
  inFrame_ = false;
}

ImDrawData* Frame::DrawData() const { return ImGui::GetDrawData(); }

bool Frame::Stop(const Ctx& ctx, FocusStop stop) {
  if (!inFrame_ || ctx.measuring || ctx.disabled || stop.rect.Empty()) return false;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 lo = dl->GetClipRectMin(), hi = dl->GetClipRectMax();
  stop.clip = Rect{{int(std::floor(lo.x)), int(std::floor(lo.y))}, {int(std::ceil(hi.x)), int(std::ceil(hi.y))}};
  stop.list = ctx.list;
  stop.listArea = ctx.listArea;
  stops_.push_back(stop);
  return stop.key == focus_;
}

bool Frame::TakeActivation(const void* key) { return activate_.erase(key) != 0; }

bool Frame::Navigating() const {
  if (focusSteps_ != 0) return true;
  for (const NavKey& k : navKeys_) {
    if (k.key == GLFW_KEY_TAB) return true;
  }
  return false;
}

float Frame::TakeScroll(const ListState* list) {
  auto it = scroll_.find(list);
  if (it == scroll_.end()) return 0;
  float d = it->second;
  scroll_.erase(it);
  return d;
}

const FocusStop* Frame::focusedStop(const std::vector<FocusStop>& stops) const {
  if (!focus_) return nullptr;
  for (const FocusStop& s : stops) {
    if (s.key == focus_) return &s;
  }
  return nullptr;
}

bool Frame::FocusOnButton() const {
  const FocusStop* s = focusedStop(lastStops_);
  return s && s->kind == StopKind::Button;
}

void Frame::moveFocus(int steps) {
  const int n = int(stops_.size());
  if (n == 0 || steps == 0) return;
  int base = -1;
  for (int i = 0; i < n; i++) {
    if (stops_[size_t(i)].key == focus_) base = i;
  }
  if (base < 0) {
    // Nothing focused yet: the first stop (Tab) or the last (Shift+Tab). A focused control that
    // went away: on from where it was.
    const int at = int(std::min(focusIndex_, size_t(n)));
    base = !focus_ ? (steps > 0 ? -1 : n) : (steps > 0 ? at - 1 : at);
  }
  const int i = ((base + steps) % n + n) % n;
  const FocusStop& s = stops_[size_t(i)];
  focus_ = s.key;
  focusIndex_ = size_t(i);
  focusVisible_ = true;
  moved_ = true;
  if (s.kind == StopKind::Field) holdTyping_ = kHoldFrames;
  // A stop out of its list's view: the list scrolls so that it shows, with its mark.
  if (s.list) {
    const float margin = float(std::max(1, int(std::lround(6 * scale_))));
    float d = 0;
    if (s.rect.min.y < s.listArea.min.y) d = float(s.rect.min.y - s.listArea.min.y) - margin;
    else if (s.rect.max.y > s.listArea.max.y) d = float(s.rect.max.y - s.listArea.max.y) + margin;
    if (d != 0) scroll_[s.list] += d;
  }
}

void Frame::endNavigation() {
  // What this frame did not take of the last frame's keys is dropped.
  activate_.clear();
  scroll_.clear();
  moved_ = false;
  if (nav_) {
    if (focusSteps_) moveFocus(focusSteps_);
    for (const NavKey& k : navKeys_) {
      const FocusStop* s = focusedStop(stops_);
      switch (k.key) {
        case GLFW_KEY_TAB:
          moveFocus(k.shift ? -1 : 1);
          break;
        case GLFW_KEY_SPACE:
          if (s && s->kind != StopKind::Field) activate_.insert(focus_);
          break;
        case GLFW_KEY_ENTER:
        case GLFW_KEY_KP_ENTER:
          if (s && s->kind == StopKind::Button) activate_.insert(focus_);
          else if (s && s->kind == StopKind::Field && s->active && s->submits) break;  // the field's own
          else if (default_) activate_.insert(default_);
          break;
        case GLFW_KEY_ESCAPE:
          if (cancel_) activate_.insert(cancel_);
          break;
      }
    }
  }
  focusSteps_ = 0;
  navKeys_.clear();
  if (moved_ || !activate_.empty()) redrawNow_ = true;

  // The focus mark: a 2 dp ring in Link (which stands out from Card and Window in either palette)
  // 2 dp clear of the control, so it shows also around a button filled with Accent.
  const FocusStop* s = focusedStop(stops_);
  if (focusVisible_ && s && (!s->list || !scroll_.count(s->list))) {
    const int w = std::max(1, int(std::lround(2 * scale_)));
    const int out = s->inside ? 0 : w + std::max(1, int(std::lround(2 * scale_)));
    const Rect ring{{s->rect.min.x - out, s->rect.min.y - out}, {s->rect.max.x + out, s->rect.max.y + out}};
    const float radius = float(s->radius + out);
    const Color c = pal().Link();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(ImVec2(float(s->clip.min.x), float(s->clip.min.y)), ImVec2(float(s->clip.max.x), float(s->clip.max.y)),
                     true);
    // The stroke along the inside of the ring's edge (the toolkit puts the path half a pixel in).
    const float in = float(w) / 2 - 0.5f;
    dl->AddRect(ImVec2(float(ring.min.x) + in, float(ring.min.y) + in), ImVec2(float(ring.max.x) - in, float(ring.max.y) - in),
                c.Packed(), std::max(0.0f, radius - float(w) / 2), 0, float(w));
    dl->PopClipRect();
    Node n;
    n.kind = "focus";
    n.rect = ring.Intersect(s->clip);
    n.slot = c.slot;
    n.value = w;
    n.radius = int(radius);
    tree_.Add(std::move(n));
  }
  lastStops_ = std::move(stops_);
  stops_.clear();
  default_ = cancel_ = nullptr;
}

// The context's reach into its frame is defined here, with the frame, so that the layout
// never includes the frame that is built on it.
float Ctx::PxPerDp() const { return frame ? frame->Scale() : 1.0f; }
TimePoint Ctx::Now() const { return frame ? frame->Now() : TimePoint{}; }

bool Ctx::Navigating() const { return frame && frame->Navigating(); }
float Ctx::TakeScroll(const ListState* list) const { return frame ? frame->TakeScroll(list) : 0; }

void Ctx::Record(Node n) const {
  if (measuring || !frame) return;
  if (disabled) n.disabled = true;
  frame->tree().Add(std::move(n));
}

}  // namespace qm::ui
