#include "ui/kit/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"
#include "ui/kit/frame.h"

namespace qm::ui {

namespace {

ImVec2 vec(Point p) { return ImVec2(float(p.x), float(p.y)); }
ImVec2 add(Point o, Point s) { return ImVec2(float(o.x + s.x), float(o.y + s.y)); }

// What the kit draws with input switched off: the same colours, faded.
Color shown(const Ctx& ctx, Color c) { return ctx.disabled ? c.Faded(0.6f) : c; }

std::string fontName(const Ctx& ctx, const FontSpec& f) { return ctx.frame ? ctx.frame->FontName(f) : ""; }

struct Font {
  ImFont* font = nullptr;
  float px = 0;  // line height the font is drawn at
  int lineH = 0;
  int ascent = 0;
};

Font fontFor(const Ctx& ctx, const FontSpec& spec, float sp, bool masked = false) {
  Font f;
  f.font = ctx.frame->Font(spec, sp, masked);
  f.px = ctx.frame->FontPx(spec, sp);
  f.lineH = int(std::ceil(f.px - 0.01f));
  f.ascent = int(std::lround(f.font->Ascent * f.px / f.font->FontSize));
  return f;
}

float width(const Font& f, std::string_view s) {
  if (s.empty()) return 0;
  return f.font->CalcTextSizeA(f.px, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The longest prefix of s that fits `max` pixels with the ellipsis after it.
std::string truncated(const Font& f, std::string_view s, float max) {
  std::vector<size_t> cuts{0};
  for (size_t i = 0; i < s.size();) {
    i += Utf8Decode(s, i).second;
    cuts.push_back(i);
  }
  float room = max - width(f, kEllipsis);
  size_t lo = 0, hi = cuts.size() - 1;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (width(f, s.substr(0, cuts[mid])) <= room) lo = mid;
    else hi = mid - 1;
  }
  std::string out(s.substr(0, cuts[lo]));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(kEllipsis);
}

// The text broken into lines of at most `max` pixels (at word boundaries where it can), at
// most maxLines of them (0: any number), the last one cut with an ellipsis when text is left.
std::vector<std::string> breakLines(const Font& f, std::string_view text, float max, int maxLines) {
  std::vector<std::string> lines;
  const float scale = f.px / f.font->FontSize;
  size_t pos = 0;
  bool cut = false;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view para = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const char* p = para.data();
    const char* end = para.data() + para.size();
    do {
      if (maxLines > 0 && int(lines.size()) == maxLines) {
        cut = true;
        break;
      }
      const char* brk = end;
      if (width(f, std::string_view(p, size_t(end - p))) > max) {
        brk = f.font->CalcWordWrapPositionA(scale, p, end, max);
        // The toolkit also breaks after a stop or a comma inside a word; a path or a version
        // stays whole where a blank before it can take the break.
        if (brk < end && brk > p && brk[-1] != ' ' && *brk != ' ') {
          const std::string_view head(p, size_t(brk - p));
          const size_t blank = head.find_last_of(' ');
          if (blank != std::string_view::npos && blank > 0) brk = p + blank;
        }
        if (brk == p) brk = p + Utf8Decode(std::string_view(p, size_t(end - p)), 0).second;  // one rune at least
      }
      std::string line(p, size_t(brk - p));
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(line);
      p = brk;
      while (p < end && *p == ' ') p++;
    } while (p < end);
    if (cut || nl == std::string_view::npos) {
      if (cut && !lines.empty()) {
        // Whatever did not fit continues the last line, which is then cut to the width.
        std::string rest = lines.back() + " " + std::string(p, size_t(end - p));
        if (nl != std::string_view::npos) rest += " " + std::string(text.substr(nl + 1));
        lines.back() = truncated(f, rest, max);
      }
      break;
    }
    pos = nl + 1;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

void recordText(const Ctx& ctx, Rect r, const std::string& text, const FontSpec& spec, float sp, Color c,
                const std::string& kind = "text") {
  Node n;
  n.kind = kind;
  n.rect = r;
  n.text = text;
  n.font = fontName(ctx, spec);
  n.sp = sp;
  n.slot = c.slot;
  ctx.Record(std::move(n));
}

// A layout-tree node for a drawn shape of `size` at ctx's origin.
Node shape(const Ctx& ctx, const char* kind, Point size, Slot slot) {
  Node n;
  n.kind = kind;
  n.rect = ctx.Area(size);
  n.slot = slot;
  return n;
}

}  // namespace

Theme newTheme() {
  Theme th;
  syncTheme(th);
  return th;
}

void syncTheme(Theme& th) {
  const Palette& p = pal();
  th.bg = p.Window();
  th.fg = p.Text();
  th.contrastBg = p.Accent();
  th.contrastFg = p.OnAccent();
}

Label label(const Theme& th, Color color, std::string text, float sp) {
  Label l;
  l.text = std::move(text);
  l.color = color;
  l.size = sp;
  l.font = FontSpec{th.face, Weight::Normal};
  return l;
}

Dims Label::operator()(const Ctx& ctx) const {
  Font f = fontFor(ctx, font, size);
  ctx.frame->NoteText(text);
  float max = float(std::max(0, ctx.cs.max.x));
  std::vector<std::string> lines = breakLines(f, text, max, maxLines);
  float w = 0;
  for (const auto& l : lines) w = std::max(w, width(f, l));
  Point size{int(std::ceil(w - 0.01f)), f.lineH * int(lines.size())};
  if (align != TextAlign::Start) size.x = ctx.cs.max.x;
  size = ctx.cs.Constrain(size);
  Dims d{size, f.ascent};
  if (!ctx.drawing()) return d;
  Color c = shown(ctx, color);
  std::string joined;
  for (size_t i = 0; i < lines.size(); i++) {
    float lw = width(f, lines[i]);
    float x = float(ctx.origin.x);
    if (align == TextAlign::Middle) x += std::floor((float(size.x) - lw) / 2);
    if (align == TextAlign::End) x += float(size.x) - lw;
    float y = float(ctx.origin.y + f.lineH * int(i));
    ctx.DrawList()->AddText(f.font, f.px, ImVec2(x, y), c.Packed(), lines[i].data(), lines[i].data() + lines[i].size());
    joined += (i ? "\n" : "") + lines[i];
  }
  recordText(ctx, ctx.Area(size), joined, font, this->size, color);
  return d;
}

bool Clickable::Clicked() {
  if (clicks_ == 0) return false;
  clicks_--;
  return true;
}

void Clickable::Area(const Ctx& ctx, Point size, bool hand, bool background) {
  if (!ctx.drawing()) return;
  hovered_ = pressed_ = clickedNow_ = false;
  if (ctx.disabled || size.x <= 0 || size.y <= 0) return;
  ImGuiID id = ImGui::GetID(this);
  ImRect bb(vec(ctx.origin), add(ctx.origin, size));
  if (!ImGui::ItemAdd(bb, id)) return;
  bool hov = false, held = false;
  bool clicked = ImGui::ButtonBehavior(bb, id, &hov, &held, background ? ImGuiButtonFlags_AllowItemOverlap : 0);
  if (background) ImGui::SetItemAllowOverlap();
  hovered_ = hov;
  pressed_ = held;
  if (clicked) {
    clicks_++;
    clickedNow_ = true;
    ctx.frame->RequestRedraw();  // the click is handled at the start of the next frame
  }
  if (hov && hand) ctx.frame->SetCursor(Cursor::Hand);
}

bool Clickable::Focusable(const Ctx& ctx, Point size, StopKind kind, float radiusDp, bool inside) {
  if (!ctx.drawing() || !ctx.frame || ctx.disabled) return false;
  if (ctx.frame->TakeActivation(this)) {
    clicks_++;
    ctx.frame->RequestRedraw();
  }
  if (clickedNow_) ctx.frame->SetFocus(this);  // a click leaves the focus on what it pressed
  FocusStop st;
  st.key = this;
  st.kind = kind;
  st.rect = ctx.Area(size);
  st.radius = std::min(ctx.Dp(radiusDp), std::min(size.x, size.y) / 2);
  st.inside = inside;
  return ctx.frame->Stop(ctx, st);
}

Dims Clickable::Layout(const Ctx& ctx, const Widget& content, bool hand) {
  Dims d = ctx.Measure(content, ctx.cs);
  Area(ctx, d.size, hand);
  if (ctx.drawing()) ctx.Draw(content, ctx.cs, {0, 0});
  return d;
}

void Editor::SetText(std::string t) {
  text_ = std::move(t);
  pendingSet_ = true;
}

bool Editor::Submitted() {
  if (submits_ == 0) return false;
  submits_ = 0;
  return true;
}

void Editor::Focus() { wantFocus_ = true; }

int Editor::callback(ImGuiInputTextCallbackData* d) {
  auto* e = static_cast<Editor*>(d->UserData);
  if (d->EventFlag != ImGuiInputTextFlags_CallbackAlways) return 0;
  if (e->pendingSet_) {
    d->DeleteChars(0, d->BufTextLen);
    d->InsertChars(0, e->text_.c_str());
    e->pendingSet_ = false;
  }
  if (e->maxChars > 0) {
    std::string_view s(d->Buf, size_t(d->BufTextLen));
    size_t pos = 0;
    for (int n = 0; n < e->maxChars && pos < s.size(); n++) pos += Utf8Decode(s, pos).second;
    if (pos < s.size()) d->DeleteChars(int(pos), int(s.size() - pos));
  }
  if (e->caretToEnd_) {
    d->CursorPos = d->SelectionStart = d->SelectionEnd = d->BufTextLen;
    e->caretToEnd_ = false;
  }
  if (e->selectAll_) {
    d->SelectionStart = 0;
    d->CursorPos = d->SelectionEnd = d->BufTextLen;
    e->selectAll_ = false;
  }
  return 0;
}

Dims Editor::Layout(const Ctx& ctx, const FontSpec& spec, float sp, const std::string& hint, Color text, Color hintColor,
                    Color selection, Inset inset) {
  Font f = fontFor(ctx, spec, sp, masked);
  const int t = ctx.Dp(inset.top), b = ctx.Dp(inset.bottom), l = ctx.Dp(inset.left);
  Point size = ctx.cs.Constrain({ctx.cs.max.x, f.lineH + t + b});
  Dims d{size, t + f.ascent};
  if (!ctx.drawing()) return d;
  ctx.frame->NoteText(text_);
  ctx.frame->NoteText(hint);

  if (ctx.disabled) ImGui::BeginDisabled();
  ImGui::PushFont(f.font);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(float(l), float(t) + (float(f.lineH) - f.font->FontSize) / 2));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(text.Packed()));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(hintColor.Packed()));
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, ImGui::ColorConvertU32ToFloat4(selection.Packed()));
  ImGui::SetCursorScreenPos(vec(ctx.origin));
  ImGui::SetNextItemWidth(float(size.x));
  // A press since Enter takes the focus where it is aimed; the editor does not take it back.
  if (ImGui::IsAnyMouseDown()) wantFocus_ = false;
  Frame& fr = *ctx.frame;
  ImGui::PushID(this);
  const ImGuiID id = ImGui::GetID("##editor");
  const bool tabbedIn = fr.FocusMovedTo(this);
  if ((wantFocus_ || tabbedIn) && !ctx.disabled) {
    ImGui::SetKeyboardFocusHere();
    if (tabbedIn) selectAll_ = true;
    else caretToEnd_ = true;
    fr.SetFocus(this);  // the window's focus follows, its mark as it was
    fr.RequestRedraw();  // the toolkit moves the focus in the next frame
    fr.HoldPressesOneFrame();
  } else if (fr.FocusMoved() && fr.Focus() != this && ImGui::GetActiveID() == id) {
    ImGui::ClearActiveID();  // Tab took the focus on to another control
  }
  wantFocus_ = false;
  FocusStop st;
  st.key = this;
  st.kind = StopKind::Field;
  st.rect = ctx.Area(size);
  st.radius = ctx.Dp(6);
  st.active = ImGui::GetActiveID() == id;
  st.submits = submit;
  fr.Stop(ctx, st);
  int flags = ImGuiInputTextFlags_CallbackAlways;
  if (masked) flags |= ImGuiInputTextFlags_Password;
  if (submit) flags |= ImGuiInputTextFlags_EnterReturnsTrue;
  bool entered = ImGui::InputTextWithHint("##editor", hint.c_str(), &text_, flags, &Editor::callback, this);
  focused_ = ImGui::IsItemActive();
  if (ImGui::IsItemActivated() && fr.Focus() != this) fr.SetFocus(this);  // clicked into
  ImGui::PopID();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  if (ctx.disabled) ImGui::EndDisabled();
  if (!focused_) pendingSet_ = false;
  if (entered && submit) {
    submits_++;
    // The toolkit lets go of a single-line editor on Enter; the focus stays where the user typed.
    wantFocus_ = true;
    ctx.frame->RequestRedraw();
  }

  Node n;
  n.kind = "field";
  n.rect = ctx.Area(size);
  if (text_.empty()) {
    n.text = hint;
    n.role = "hint";
    n.slot = hintColor.slot;
  } else {
    n.slot = text.slot;
    if (masked) {
      for (size_t i = 0, k = Utf8RuneCount(text_); i < k; i++) n.text += "\xE2\x80\xA2";
    } else {
      n.text = text_;
    }
  }
  n.font = fontName(ctx, spec);
  n.sp = sp;
  n.focused = focused_;
  ctx.Record(std::move(n));
  return d;
}

bool Bool::Update() {
  while (click.Clicked()) {
    value = !value;
    changed_ = true;
  }
  bool c = changed_;
  changed_ = false;
  return c;
}

ButtonStyle button(const Theme& th, Clickable& click, std::string text, int kind) {
  return ButtonStyle{&th, &click, std::move(text), kind};
}

Dims ButtonStyle::operator()(const Ctx& ctx) const {
  const Palette& p = pal();
  Color bg = kind == kPrimary ? p.Accent() : kind == kDanger ? p.BadBack() : p.Secondary();
  Color fg = kind == kPrimary ? p.OnAccent() : kind == kDanger ? p.Bad() : p.Text();
  FontSpec spec{th->face, Weight::SemiBold};
  Font f = fontFor(ctx, spec, 13);
  ctx.frame->NoteText(text);
  const int padX = ctx.Dp(12), padY = ctx.Dp(7);
  float room = float(std::max(0, ctx.cs.max.x - 2 * padX));
  std::string shownText = width(f, text) > room ? truncated(f, text, room) : text;
  Point size = ctx.cs.Constrain({int(std::ceil(width(f, shownText) - 0.01f)) + 2 * padX, f.lineH + 2 * padY});
  Dims d{size, padY + f.ascent};
  if (!ctx.drawing()) return d;

  click->Area(ctx, size, true);
  const bool focused = click->Focusable(ctx, size, StopKind::Button, 6);
  if (!ctx.disabled) {
    if (isDefault) ctx.frame->OfferDefault(click);
    if (isCancel) ctx.frame->OfferCancel(click);
  }
  Color back = shown(ctx, bg), front = shown(ctx, fg);
  fillRounded(ctx, size, back, 6);
  if (click->Pressed() || click->Hovered()) {
    Color over = p.Text();
    over.a = click->Pressed() ? 0x30 : 0x18;
    if (kind == kPrimary) over = Color{0, 0, 0, uint8_t(click->Pressed() ? 0x30 : 0x18)};
    ctx.DrawList()->AddRectFilled(vec(ctx.origin), add(ctx.origin, size), over.Packed(), float(ctx.Dp(6)));
  }
  float tw = width(f, shownText);
  ImVec2 at(float(ctx.origin.x) + std::floor((float(size.x) - tw) / 2), float(ctx.origin.y + padY));
  ctx.DrawList()->AddText(f.font, f.px, at, front.Packed(), shownText.data(), shownText.data() + shownText.size());

  Node n;
  n.kind = "button";
  n.rect = ctx.Area(size);
  n.text = shownText;
  n.font = fontName(ctx, spec);
  n.sp = 13;
  n.slot = fg.slot;
  n.back = bg.slot;
  n.radius = ctx.Dp(6);
  n.role = kind == kPrimary ? "primary" : kind == kDanger ? "danger" : "secondary";
  n.focused = focused;
  ctx.Record(std::move(n));
  return d;
}

namespace {
int radiusPx(const Ctx& ctx, Point size, float radiusDp) {
  return std::min(ctx.Dp(radiusDp), std::min(size.x, size.y) / 2);
}
}  // namespace

void fillRounded(const Ctx& ctx, Point size, Color c, float radiusDp) {
  if (!ctx.drawing() || size.x <= 0 || size.y <= 0) return;
  int r = radiusPx(ctx, size, radiusDp);
  ctx.DrawList()->AddRectFilled(vec(ctx.origin), add(ctx.origin, size), c.Packed(), float(r));
  Node n = shape(ctx, "fill", size, c.slot);
  n.radius = r;
  ctx.Record(std::move(n));
}

void outline(const Ctx& ctx, Point size, Color c, float radiusDp) {
  if (!ctx.drawing() || size.x <= 0 || size.y <= 0) return;
  const float w = float(hairline(ctx));
  int r = radiusPx(ctx, size, radiusDp);
  // The stroke is centred on a path half its width inside the edge, so it lies along the inside
  // (ImGui puts the path half a pixel inside the rectangle it is given).
  const float in = w / 2 - 0.5f;
  ImVec2 a(float(ctx.origin.x) + in, float(ctx.origin.y) + in);
  ImVec2 b(float(ctx.origin.x + size.x) - in, float(ctx.origin.y + size.y) - in);
  ctx.DrawList()->AddRect(a, b, c.Packed(), std::max(0.0f, float(r) - w / 2), 0, w);
  Node n = shape(ctx, "outline", size, c.slot);
  n.radius = r;
  n.value = int(w);
  ctx.Record(std::move(n));
}

Dims card(const Ctx& ctx, const Widget& content) {
  Inset in = Inset::Uniform(16);
  Widget inner = [&](const Ctx& c) { return in.Layout(c, content); };
  Dims d = ctx.Measure(inner, ctx.cs);
  if (!ctx.drawing()) return d;
  fillRounded(ctx, d.size, pal().Card(), 10);
  ctx.Draw(inner, ctx.cs, {0, 0});
  outline(ctx, d.size, pal().Line(), 10);
  return d;
}

Dims field(const Ctx& ctx, const Theme& th, Editor& ed, const std::string& hint, bool mono) {
  const Palette& p = pal();
  FontSpec spec = mono ? FontSpec{kMono, Weight::Normal} : FontSpec{th.face, Weight::Normal};
  Inset in = Inset::Sym(9, 10);
  auto lay = [&](const Ctx& c, Color text, Color hintColor) {
    return ed.Layout(c, spec, th.textSize, hint, text, hintColor, p.Selection(), in);
  };
  if (!ctx.drawing()) return lay(ctx, p.Text(), p.Muted());
  Dims d = ctx.Measure([&](const Ctx& c) { return lay(c, p.Text(), p.Muted()); }, ctx.cs);
  fillRounded(ctx, d.size, shown(ctx, p.Field()), 6);
  outline(ctx, d.size, shown(ctx, p.Control()), 6);
  return lay(ctx, shown(ctx, p.Text()), shown(ctx, p.Muted()));
}

Dims hspace(const Ctx& ctx, float dp) { return Gap(ctx, ctx.Dp(dp), 0); }
Dims vspace(const Ctx& ctx, float dp) { return Gap(ctx, 0, ctx.Dp(dp)); }

int hairline(const Ctx& ctx) { return std::max(1, ctx.Dp(1)); }

Dims divider(const Ctx& ctx) {
  Point size{ctx.cs.max.x, hairline(ctx)};
  if (ctx.drawing()) {
    Color c = pal().Line();
    ctx.DrawList()->AddRectFilled(vec(ctx.origin), add(ctx.origin, size), c.Packed());
    Node n = shape(ctx, "divider", size, c.slot);
    ctx.Record(std::move(n));
  }
  return {size, 0};
}

Dims dot(const Ctx& ctx, Color c) {
  int d = ctx.Dp(8);
  Point size{d, d};
  if (ctx.drawing()) {
    ImVec2 centre(float(ctx.origin.x) + float(d) / 2, float(ctx.origin.y) + float(d) / 2);
    ctx.DrawList()->AddCircleFilled(centre, float(d) / 2, shown(ctx, c).Packed(), 24);
    Node n = shape(ctx, "dot", size, c.slot);
    ctx.Record(std::move(n));
  }
  return {size, 0};
}

Dims checkBox(const Ctx& ctx, const Theme& th, Bool& b, const std::string& text, float sp, float boxDp, Color box,
              Color textColor) {
  while (b.click.Clicked()) {
    b.value = !b.value;
    b.changed_ = true;
  }
  const int bs = ctx.Dp(boxDp), gap = ctx.Dp(8);
  // A label too long for the width wraps rather than losing its end; the box stays beside its
  // first line.
  Label l = label(th, textColor, text, sp);
  Label first = l;
  first.maxLines = 1;
  Constraints lc = ctx.cs.Loose();
  lc.max.x = std::max(0, lc.max.x - bs - gap);
  Dims ld = ctx.Measure(l, lc);
  const int lineH = ctx.Measure(first, lc).size.y;
  Point size = ctx.cs.Constrain({bs + gap + ld.size.x, std::max(bs, ld.size.y)});
  const int textY = ld.size.y < bs ? (size.y - ld.size.y) / 2 : 0;
  int boxY = ld.size.y <= std::max(bs, lineH) ? (size.y - bs) / 2 : std::max(0, (lineH - bs) / 2);
  Dims d{size, textY + ld.baseline};
  if (!ctx.drawing()) return d;

  b.click.Area(ctx, size, true);
  const bool focused = b.click.Focusable(ctx, size, StopKind::Toggle, 4);
  Color c = shown(ctx, box);
  const float inset = float(bs) * 0.125f, stroke = std::max(1.0f, float(bs) / 10);
  ImVec2 lo(float(ctx.origin.x) + inset, float(ctx.origin.y + boxY) + inset);
  ImVec2 hi(float(ctx.origin.x + bs) - inset, float(ctx.origin.y + boxY + bs) - inset);
  if (b.value) {
    ctx.DrawList()->AddRectFilled(lo, hi, c.Packed(), float(bs) / 10);
    Color mark = shown(ctx, pal().OnAccent());
    ImVec2 pts[3] = {ImVec2(lo.x + (hi.x - lo.x) * 0.2f, lo.y + (hi.y - lo.y) * 0.52f),
                     ImVec2(lo.x + (hi.x - lo.x) * 0.42f, lo.y + (hi.y - lo.y) * 0.72f),
                     ImVec2(lo.x + (hi.x - lo.x) * 0.8f, lo.y + (hi.y - lo.y) * 0.3f)};
    ctx.DrawList()->AddPolyline(pts, 3, mark.Packed(), 0, stroke);
  } else {
    const float in = stroke / 2 - 0.5f;
    ctx.DrawList()->AddRect(ImVec2(lo.x + in, lo.y + in), ImVec2(hi.x - in, hi.y - in), c.Packed(), float(bs) / 10, 0,
                            stroke);
  }
  if (b.click.Hovered()) {
    Color halo = box;
    halo.a = 0x20;
    ctx.DrawList()->AddCircleFilled(ImVec2(float(ctx.origin.x) + float(bs) / 2, float(ctx.origin.y + boxY) + float(bs) / 2),
                                    float(bs) * 0.75f, halo.Packed(), 24);
  }
  Node n;
  n.kind = "checkbox";
  n.rect = {{ctx.origin.x, ctx.origin.y + boxY}, {ctx.origin.x + bs, ctx.origin.y + boxY + bs}};
  n.text = text;
  n.slot = box.slot;
  n.role = b.value ? "checked" : "unchecked";
  n.focused = focused;
  ctx.Record(std::move(n));
  ctx.Draw(l, lc, {bs + gap, textY});
  return d;
}

Dims toggle(const Ctx& ctx, Bool& b, const std::string& description, Color on, Color knobOff, Color track) {
  while (b.click.Clicked()) {
    b.value = !b.value;
    b.changed_ = true;
  }
  const int trackW = ctx.Dp(36), trackH = ctx.Dp(16), knob = ctx.Dp(20);
  Point size = ctx.cs.Constrain({trackW, knob});
  Dims d{size, 0};
  if (!ctx.drawing()) return d;
  b.click.Area(ctx, size, true);
  const bool focused = b.click.Focusable(ctx, size, StopKind::Toggle, float(knob) / 2 / ctx.PxPerDp());
  Color tc = b.value ? on : track;
  if (b.value) tc.a = 0x80;
  tc = shown(ctx, tc);
  ImVec2 tlo(float(ctx.origin.x), float(ctx.origin.y + (size.y - trackH) / 2));
  ctx.DrawList()->AddRectFilled(tlo, ImVec2(tlo.x + float(trackW), tlo.y + float(trackH)), tc.Packed(), float(trackH) / 2);
  float cx = float(ctx.origin.x) + (b.value ? float(trackW) - float(knob) / 2 : float(knob) / 2);
  float cy = float(ctx.origin.y) + float(size.y) / 2;
  if (b.click.Hovered()) {
    Color halo = on;
    halo.a = 0x20;
    ctx.DrawList()->AddCircleFilled(ImVec2(cx, cy), float(knob) * 0.8f, halo.Packed(), 32);
  }
  Color kc = shown(ctx, b.value ? on : knobOff);
  Color shadow{0, 0, 0, 0x30};
  ctx.DrawList()->AddCircleFilled(ImVec2(cx, cy + float(ctx.Dp(1))), float(knob) / 2, shadow.Packed(), 32);
  ctx.DrawList()->AddCircleFilled(ImVec2(cx, cy), float(knob) / 2, kc.Packed(), 32);
  Node n;
  n.kind = "switch";
  n.rect = ctx.Area(size);
  n.text = description;
  n.slot = (b.value ? on : knobOff).slot;
  n.back = track.slot;
  n.role = b.value ? "on" : "off";
  n.focused = focused;
  ctx.Record(std::move(n));
  return d;
}

Dims progressBar(const Ctx& ctx, float fraction, float wDp, float hDp, Color track, Color fill) {
  const int w = ctx.Dp(wDp), h = ctx.Dp(hDp);
  Point size{w, h};
  if (!ctx.drawing()) return {size, 0};
  const float r = float(h / 2);
  ctx.DrawList()->AddRectFilled(vec(ctx.origin), add(ctx.origin, size), shown(ctx, track).Packed(), r);
  int fw = int(float(w) * std::clamp(fraction, 0.0f, 1.0f));
  if (fw > 0) {
    fw = std::max(fw, h);
    ctx.DrawList()->AddRectFilled(vec(ctx.origin), add(ctx.origin, {fw, h}), shown(ctx, fill).Packed(), r);
  }
  Node n = shape(ctx, "progress", size, fill.slot);
  n.back = track.slot;
  n.value = fw;
  ctx.Record(std::move(n));
  return {size, 0};
}

}  // namespace qm::ui
