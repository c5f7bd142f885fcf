#include "ui/kit/error_box.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "ui/kit/frame.h"

namespace qm::ui {

void errorBoxEvents(ErrorBox& b, const Ctx& ctx) {
  if (!ctx.drawing() || b.done) return;
  if (b.ok.Clicked()) b.done = true;
  if (!ctx.frame) return;
  for (const InputEvent& e : ctx.frame->Events()) {
    if (e.type != InputEvent::Key || !e.down) continue;
    if (e.code == GLFW_KEY_ENTER || e.code == GLFW_KEY_KP_ENTER || e.code == GLFW_KEY_ESCAPE) b.done = true;
  }
}

Dims errorMark(const Ctx& ctx, float sizeDp) {
  const int px = ctx.Dp(sizeDp);
  const Point size{px, px};
  if (!ctx.drawing() || px <= 0) return {size, 0};
  const Palette& p = pal();
  const float s = float(px), x = float(ctx.origin.x), y = float(ctx.origin.y);
  ImDrawList* dl = ctx.DrawList();
  dl->AddCircleFilled(ImVec2(x + s / 2, y + s / 2), s / 2, p.Bad().Packed(), 48);
  // The exclamation mark: a bar rounded at both ends over a dot, in the card's colour, which
  // stands out from Bad in either palette.
  const float w = 0.12f * s;
  const ImU32 mark = p.Card().Packed();
  dl->AddRectFilled(ImVec2(x + (s - w) / 2, y + 0.22f * s), ImVec2(x + (s + w) / 2, y + 0.60f * s), mark, w / 2);
  dl->AddCircleFilled(ImVec2(x + s / 2, y + 0.74f * s), 0.075f * s, mark, 16);
  Node n;
  n.kind = "icon";
  n.text = "error";
  n.rect = ctx.Area(size);
  n.slot = Slot::Bad;
  ctx.Record(n);
  return {size, 0};
}

namespace {

constexpr float kWidthDp = 460, kInsetDp = 20, kGapDp = 16;
constexpr float kMinHeightDp = 160, kMaxHeightDp = 420;

// The mark beside the caption and the text, clear of the scroll bar on its right.
Dims message(const ErrorBox& b, const Theme& th, const Ctx& ctx) {
  const Palette& p = pal();
  Label heading = label(th, p.Text(), b.caption, 16);
  heading.font.weight = Weight::SemiBold;
  const Label body = label(th, p.Text(), b.text, 14);
  return Inset{0, 10, 0, 0}.Layout(ctx, [&](const Ctx& in) {
    return Row(Align::Start).Layout(
        in, {Rigid([](const Ctx& m) { return errorMark(m, 32); }), Rigid(hspace(14)),
             Flexed(1, [&](const Ctx& t) { return Column().Layout(t, {Rigid(heading), Rigid(vspace(6)), Rigid(body)}); })});
  });
}

// OK at the right end.
Dims buttons(ErrorBox& b, const Theme& th, const Ctx& ctx) {
  return Row(Align::Middle).Layout(ctx, {Flexed(1, [](const Ctx& g) { return Dims{g.cs.min, 0}; }),
                                         Rigid(button(th, b.ok, "OK", kPrimary))});
}

// The window's height for its text: everything at its natural height, as a dialog of the system
// sizes itself; a text too long for the most it takes scrolls. It is measured at 1 px per dp;
// other densities round each line a little differently, which the slack takes up.
float heightDp(ErrorBox& b) {
  Frame f;
  std::lock_guard<ToolkitLock> lk(Frame::Lock());
  ImGuiContext* prev = ImGui::GetCurrentContext();
  Theme th = newTheme();
  std::deque<InputEvent> none;
  int h = 0;
  for (int i = 0; i < 4; i++) {  // until the atlas has the sizes the text asks for
    Ctx root = f.Begin({int(kWidthDp), 1 << 16}, 1, TimePoint{}, none, nullptr);
    const Constraints wide{{root.Dp(kWidthDp - 2 * kInsetDp), 0}, {root.Dp(kWidthDp - 2 * kInsetDp), 1 << 16}};
    h = root.Measure([&](const Ctx& c) { return message(b, th, c); }, wide).size.y +
        root.Measure([&](const Ctx& c) { return buttons(b, th, c); }, wide).size.y;
    f.End();
    if (!f.FontsWanted()) break;
  }
  ImGui::SetCurrentContext(prev);
  constexpr float kSlackDp = 8;
  return std::clamp(float(h) + 2 * kInsetDp + kGapDp + kSlackDp, kMinHeightDp, kMaxHeightDp);
}

}  // namespace

Dims drawErrorBox(ErrorBox& b, const Theme& th, const Ctx& ctx) {
  const Point size = ctx.cs.max;
  const Palette& p = pal();
  fillRounded(ctx, size, p.Window(), 0);
  Inset::Uniform(kInsetDp).Layout(ctx, [&](const Ctx& c) {
    return Column().Layout(
        c, {Flexed(1,
                   [&](const Ctx& x) {
                     return List(x, b.list, 1, [&](const Ctx& i, int) { return message(b, th, i); }, p.Control());
                   }),
            Rigid(vspace(kGapDp)), Rigid([&](const Ctx& x) { return buttons(b, th, x); })});
  });
  return {size, 0};
}

bool showErrorBox(const std::string& caption, const std::string& text, const ErrorBoxSeams& seams) {
  auto show = [&]() -> bool {
    ErrorBox b{caption, text};
    WindowOptions o;
    o.title = caption;
    o.widthDp = kWidthDp;
    o.heightDp = heightDp(b);
    o.minWidthDp = 360;
    o.minHeightDp = kMinHeightDp;
    o.scale = seams.scale;
    o.clock = seams.clock;
    auto opened = Window::Open(o);
    if (!opened.ok()) return false;
    std::unique_ptr<Window> win = std::move(*opened);
    win->Focus();
    Theme th = newTheme();
    while (win->NextEvent() == Window::EventKind::Frame) {
      FrameEvent& fe = win->Frame();
      syncTheme(th);
      errorBoxLayout(b, th, fe.Context());
      fe.SetCapture(seams.capture);
      fe.Present();
      if (seams.afterFrame) seams.afterFrame(b, *win, fe);
      if (b.done) break;
    }
    return true;  // closed by OK, a key or the window's own close button
  };
  if (ToolkitRunning()) return show();
  // Nothing has opened the toolkit yet: it runs here for the box alone.
  bool shown = false;
  if (!TryRunToolkit([&] { shown = show(); })) return false;
  return shown;
}

platform::MessageBoxHandler toolkitErrorBox() {
  return [](const std::string& caption, const std::string& text) { return showErrorBox(caption, text); };
}

}  // namespace qm::ui
