#include "ui/kit/layout.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>


namespace qm::ui {

Point Constraints::Constrain(Point p) const {
  return {std::clamp(p.x, min.x, std::max(min.x, max.x)), std::clamp(p.y, min.y, std::max(min.y, max.y))};
}

int Ctx::Dp(float v) const { return int(std::lround(v * PxPerDp())); }

Dims Ctx::Measure(const Widget& w, Constraints c) const {
  Ctx child = *this;
  child.cs = c;
  child.measuring = true;
  return w(child);
}

Dims Ctx::Draw(const Widget& w, Constraints c, Point at) const {
  Ctx child = *this;
  child.cs = c;
  child.origin = {origin.x + at.x, origin.y + at.y};
  return w(child);
}

Ctx Ctx::InputOff(bool off) const {
  Ctx c = *this;
  c.disabled = disabled || off;
  return c;
}

ImDrawList* Ctx::DrawList() const { return ImGui::GetWindowDrawList(); }

Dims Inset::Layout(const Ctx& ctx, const Widget& w) const {
  int t = ctx.Dp(top), r = ctx.Dp(right), b = ctx.Dp(bottom), l = ctx.Dp(left);
  Constraints c;
  c.max = {std::max(0, ctx.cs.max.x - l - r), std::max(0, ctx.cs.max.y - t - b)};
  c.min = {std::clamp(ctx.cs.min.x - l - r, 0, c.max.x), std::clamp(ctx.cs.min.y - t - b, 0, c.max.y)};
  Dims d = ctx.Draw(w, c, {l, t});
  Dims out;
  out.size = ctx.cs.Constrain({d.size.x + l + r, d.size.y + t + b});
  out.baseline = d.baseline ? d.baseline + t : 0;
  return out;
}

namespace {
int along(Point p, Axis a) { return a == Axis::Horizontal ? p.x : p.y; }
int across(Point p, Axis a) { return a == Axis::Horizontal ? p.y : p.x; }
Point make(Axis a, int m, int c) { return a == Axis::Horizontal ? Point{m, c} : Point{c, m}; }
}  // namespace

Dims Flex::Layout(const Ctx& ctx, const std::vector<FlexChild>& children) const {
  const int maxMain = along(ctx.cs.max, axis), maxCross = across(ctx.cs.max, axis);
  const int minCross = across(ctx.cs.min, axis);
  std::vector<Dims> dims(children.size());
  std::vector<Constraints> cons(children.size());
  int used = 0;
  float weights = 0;
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].weight > 0) {
      weights += children[i].weight;
      continue;
    }
    cons[i] = {make(axis, 0, 0), make(axis, std::max(0, maxMain - used), maxCross)};
    dims[i] = ctx.Measure(children[i].w, cons[i]);
    used += along(dims[i].size, axis);
  }
  if (weights > 0) {
    int rest = std::max(0, maxMain - used);
    int given = 0;
    float seen = 0;
    for (size_t i = 0; i < children.size(); i++) {
      if (children[i].weight <= 0) continue;
      seen += children[i].weight;
      int share = int(std::lround(float(rest) * seen / weights)) - given;  // rounding errors end up in no gap
      given += share;
      cons[i] = {make(axis, share, 0), make(axis, share, maxCross)};
      dims[i] = ctx.Measure(children[i].w, cons[i]);
      used += along(dims[i].size, axis);
    }
  }
  int cross = minCross, baseline = 0;
  if (align == Align::Baseline && axis == Axis::Horizontal) {
    int below = 0;
    for (const Dims& d : dims) {
      int b = d.baseline ? d.baseline : d.size.y;
      baseline = std::max(baseline, b);
      below = std::max(below, d.size.y - b);
    }
    cross = std::max(cross, baseline + below);
  } else {
    for (const Dims& d : dims) cross = std::max(cross, across(d.size, axis));
  }
  cross = std::min(cross, std::max(minCross, maxCross));
  int mainSize = std::clamp(used, along(ctx.cs.min, axis), std::max(along(ctx.cs.min, axis), maxMain));

  Dims out;
  out.size = make(axis, mainSize, cross);
  int pos = 0;
  for (size_t i = 0; i < children.size(); i++) {
    const Dims& d = dims[i];
    int off = 0;
    switch (align) {
      case Align::Start: break;
      case Align::Middle: off = (cross - across(d.size, axis)) / 2; break;
      case Align::End: off = cross - across(d.size, axis); break;
      case Align::Baseline:
        if (axis == Axis::Horizontal) off = baseline - (d.baseline ? d.baseline : d.size.y);
        break;
    }
    if (ctx.drawing()) ctx.Draw(children[i].w, cons[i], make(axis, pos, off));
    if (axis == Axis::Vertical && out.baseline == 0 && d.baseline) out.baseline = pos + d.baseline;
    pos += along(d.size, axis);
  }
  if (axis == Axis::Horizontal) out.baseline = baseline;
  return out;
}

Dims Stack::Layout(const Ctx& ctx, const std::vector<StackChild>& children) const {
  Point size = ctx.cs.min;
  std::vector<Dims> dims(children.size());
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].expanded) continue;
    dims[i] = ctx.Measure(children[i].w, ctx.cs.Loose());
    size.x = std::max(size.x, dims[i].size.x);
    size.y = std::max(size.y, dims[i].size.y);
  }
  size = ctx.cs.Constrain(size);
  int baseline = 0;
  for (size_t i = 0; i < children.size(); i++) {
    Point at{0, 0};
    Constraints c = Constraints::Exact(size);
    if (!children[i].expanded) {
      c = ctx.cs.Loose();
      Point s = dims[i].size;
      switch (position) {
        case Position::TopLeft: break;
        case Position::Top: at = {(size.x - s.x) / 2, 0}; break;
        case Position::Center: at = {(size.x - s.x) / 2, (size.y - s.y) / 2}; break;
        case Position::Bottom: at = {(size.x - s.x) / 2, size.y - s.y}; break;
      }
      if (!baseline && dims[i].baseline) baseline = at.y + dims[i].baseline;
    }
    if (ctx.drawing()) ctx.Draw(children[i].w, c, at);
  }
  return {size, baseline};
}

Dims Center(const Ctx& ctx, const Widget& w) {
  Dims d = ctx.Measure(w, ctx.cs.Loose());
  Point size = ctx.cs.max;
  Point at{(size.x - d.size.x) / 2, (size.y - d.size.y) / 2};
  if (ctx.drawing()) ctx.Draw(w, ctx.cs.Loose(), at);
  return {size, d.baseline ? d.baseline + at.y : 0};
}

Dims FillWidth(const Ctx& ctx, const Widget& w) {
  Constraints c = ctx.cs;
  c.min.x = c.max.x;
  return ctx.Draw(w, c, {0, 0});
}

Dims Gap(const Ctx& ctx, int w, int h) { return {ctx.cs.Constrain({w, h}), 0}; }

Dims List(const Ctx& ctx, ListState& state, int n, const std::function<Dims(const Ctx&, int)>& item, Color bar) {
  const Point area = ctx.cs.max;
  Constraints ic{{area.x, 0}, {area.x, 1 << 24}};
  std::vector<int> heights(size_t(std::max(0, n)));
  int total = 0;
  for (int i = 0; i < n; i++) {
    Widget w = [&item, i](const Ctx& c) { return item(c, i); };
    heights[size_t(i)] = ctx.Measure(w, ic).size.y;
    total += heights[size_t(i)];
  }
  if (!ctx.drawing()) return {area, 0};

  const float maxScroll = float(std::max(0, total - area.y));
  const ImVec2 lo(float(ctx.origin.x), float(ctx.origin.y));
  const ImVec2 hi(lo.x + float(area.x), lo.y + float(area.y));
  ImGuiIO& io = ImGui::GetIO();
  const bool hovered = !ctx.disabled && ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(lo, hi);
  if (state.scrollToItem >= 0) {
    int y = 0;
    for (int i = 0; i < std::min(n, state.scrollToItem); i++) y += heights[size_t(i)];
    state.scroll = float(y);
    state.scrollToItem = -1;
  }
  if (hovered && io.MouseWheel != 0) state.scroll -= io.MouseWheel * float(ctx.Dp(48));
  // The keyboard's focus moved to a control out of view.
  state.scroll += ctx.TakeScroll(&state);

  // The indicator: dragging it scrolls in proportion.
  const int barW = ctx.Dp(6), barInset = ctx.Dp(2);
  bool barHot = false;
  ImGuiID barID = ImGui::GetID(&state);
  if (maxScroll > 0) {
    float h = std::max(float(ctx.Dp(24)), float(area.y) * float(area.y) / float(total));
    float track = float(area.y) - h;
    ImRect r(ImVec2(hi.x - float(barW + barInset), lo.y), ImVec2(hi.x, hi.y));
    ImGui::ItemAdd(r, barID);
    bool held = false;
    bool hov = false;
    if (!ctx.disabled) ImGui::ButtonBehavior(r, barID, &hov, &held, ImGuiButtonFlags_PressedOnClick);
    barHot = hov || held;
    if (held && track > 0) state.scroll += io.MouseDelta.y * maxScroll / track;
  }
  state.scroll = std::clamp(state.scroll, 0.0f, maxScroll);
  state.maxScroll = maxScroll;

  ImGui::PushClipRect(lo, hi, true);
  Ctx in = ctx;
  in.list = &state;
  in.listArea = Rect{ctx.origin, {ctx.origin.x + area.x, ctx.origin.y + area.y}};
  // While the keyboard moves the focus every item is drawn (what is out of view is clipped), so
  // that the controls out of view are stops too.
  const bool all = ctx.Navigating();
  int y = -int(std::lround(state.scroll));
  for (int i = 0; i < n; i++) {
    int h = heights[size_t(i)];
    if (all || (y + h > 0 && y < area.y)) {
      Widget w = [&item, i](const Ctx& c) { return item(c, i); };
      in.Draw(w, ic, {0, y});
    }
    y += h;
  }
  if (maxScroll > 0) {
    float h = std::max(float(ctx.Dp(24)), float(area.y) * float(area.y) / float(total));
    float top = lo.y + (float(area.y) - h) * state.scroll / maxScroll;
    Color c = bar;
    c.a = barHot ? 200 : 150;
    ImVec2 a(hi.x - float(barW + barInset), top), b(hi.x - float(barInset), top + h);
    ctx.DrawList()->AddRectFilled(a, b, c.Packed(), float(barW) / 2);
    Node nd;
    nd.kind = "scrollbar";
    nd.rect = {{int(a.x), int(a.y)}, {int(b.x), int(b.y)}};
    nd.slot = bar.slot;
    ctx.Record(nd);
  }
  ImGui::PopClipRect();
  return {area, 0};
}

}  // namespace qm::ui
