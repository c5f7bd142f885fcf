#include "ui/kit/icons.h"

#include <imgui.h>

#include <cmath>

#include "ui/kit/frame.h"

namespace qm::ui {

Dims pencil(const Ctx& ctx, Color c, float sizeDp) {
  const int px = ctx.Dp(sizeDp);
  const Point size{px, px};
  if (!ctx.drawing() || px <= 0) return {size, 0};
  const float s = float(px), h = s / 2, w = 0.15f * s;
  const float k = std::sqrt(0.5f);  // cos 45° = sin 45°
  const ImVec2 o(float(ctx.origin.x), float(ctx.origin.y));
  // A point of the upright drawing, turned about (h, h).
  auto turned = [&](float x, float y) {
    const float dx = x - h, dy = y - h;
    return ImVec2(o.x + h + dx * k - dy * k, o.y + h + dx * k + dy * k);
  };
  const ImU32 col = (ctx.disabled ? c.Faded(0.6f) : c).Packed();
  ImDrawList* dl = ctx.DrawList();
  const ImVec2 cap[] = {turned(h - w, 0.02f * s), turned(h + w, 0.02f * s), turned(h + w, 0.15f * s),
                        turned(h - w, 0.15f * s)};
  const ImVec2 body[] = {turned(h - w, 0.22f * s), turned(h + w, 0.22f * s), turned(h + w, 0.70f * s),
                         turned(h - w, 0.70f * s)};
  const ImVec2 tip[] = {turned(h - w, 0.76f * s), turned(h + w, 0.76f * s), turned(h, s)};
  dl->AddConvexPolyFilled(cap, 4, col);
  dl->AddConvexPolyFilled(body, 4, col);
  dl->AddConvexPolyFilled(tip, 3, col);
  Node n;
  n.kind = "icon";
  n.text = "pencil";
  n.rect = ctx.Area(size);
  n.slot = c.slot;
  ctx.Record(n);
  return {size, 0};
}

namespace {

// The content inside a 4 dp inset on every side, as one clickable area with the hover and press
// highlight and the hand cursor; recorded as a node of `kind`.
Dims clickableInset(const Ctx& ctx, Clickable& click, const Widget& content, const char* kind, std::string text = {}) {
  Widget inset = [&](const Ctx& c) { return Inset::Uniform(4).Layout(c, content); };
  Dims d = ctx.Measure(inset, ctx.cs.Loose());
  if (!ctx.drawing()) return d;
  click.Area(ctx, d.size, true);
  const bool focused = click.Focusable(ctx, d.size, StopKind::Button, 4);
  if (click.Hovered() || click.Pressed()) {
    Color over = pal().Text();
    over.a = click.Pressed() ? 0x30 : 0x18;
    ctx.DrawList()->AddRectFilled(ImVec2(float(ctx.origin.x), float(ctx.origin.y)),
                                  ImVec2(float(ctx.origin.x + d.size.x), float(ctx.origin.y + d.size.y)),
                                  over.Packed(), float(ctx.Dp(4)));
  }
  ctx.Draw(inset, ctx.cs.Loose(), {0, 0});
  Node n;
  n.kind = kind;
  n.text = std::move(text);
  n.rect = ctx.Area(d.size);
  n.disabled = ctx.disabled;
  n.focused = focused;
  ctx.Record(n);
  return d;
}

}  // namespace

Dims iconButton(const Ctx& ctx, Clickable& click, const Widget& content) {
  return clickableInset(ctx, click, content, "iconbutton");
}

Dims textLink(const Ctx& ctx, const Theme& th, Clickable& click, const std::string& text) {
  return clickableInset(ctx, click, label(th, pal().Link(), text, 13), "link", text);
}

}  // namespace qm::ui
