// The picker's drawing: the path row, the error line, the list of entries and the buttons.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "ui/kit/frame.h"
#include "ui/kit/picker.h"

namespace qm::ui {

namespace {

ImVec2 at(const Ctx& ctx, float xDp, float yDp) {
  return ImVec2(float(ctx.origin.x) + xDp * ctx.PxPerDp(), float(ctx.origin.y) + yDp * ctx.PxPerDp());
}

// A 16 dp mark before each name: a folder in Accent, a page outlined in Muted.
Dims entryIcon(const Ctx& ctx, bool folder) {
  const int s = ctx.Dp(16);
  if (!ctx.drawing()) return {{s, s}, 0};
  const Palette& p = pal();
  const float r = 2 * ctx.PxPerDp();
  Color c = folder ? p.Accent() : p.Muted();
  if (folder) {
    ctx.DrawList()->AddRectFilled(at(ctx, 1, 2.5f), at(ctx, 7.5f, 6), c.Packed(), r);
    ctx.DrawList()->AddRectFilled(at(ctx, 1, 4.5f), at(ctx, 15, 14), c.Packed(), r);
  } else {
    const float w = std::max(1.0f, ctx.PxPerDp() * 1.25f);
    ctx.DrawList()->AddRect(at(ctx, 3, 1.5f), at(ctx, 13, 14.5f), c.Packed(), r, 0, w);
    ctx.DrawList()->AddLine(at(ctx, 5.5f, 6), at(ctx, 10.5f, 6), c.Packed(), w);
    ctx.DrawList()->AddLine(at(ctx, 5.5f, 9), at(ctx, 10.5f, 9), c.Packed(), w);
  }
  Node n;
  n.kind = "icon";
  n.rect = ctx.Area({s, s});
  n.slot = c.slot;
  n.role = folder ? "folder" : "file";
  ctx.Record(std::move(n));
  return {{s, s}, 0};
}

// One entry: its mark and name on the whole width, Selection behind it when selected; a press
// on it is kept for the next frame with the modifiers held then.
Dims entryRow(Picker& p, const Theme& th, const Ctx& ctx, int i) {
  const PickerEntry& e = p.Entries()[size_t(i)];
  const Palette& pl = pal();
  Label name = label(th, pl.Text(), e.name, 14);
  name.maxLines = 1;
  Widget content = [&](const Ctx& c) {
    return Inset::Sym(5, 10).Layout(c, [&](const Ctx& in) {
      return Row(Align::Middle).Layout(in, {Rigid([&](const Ctx& x) { return entryIcon(x, e.folder); }),
                                            Rigid(hspace(10)), Flexed(1, name)});
    });
  };
  Dims d = ctx.Measure(content, ctx.cs);
  const Point size{ctx.cs.max.x, d.size.y};
  if (!ctx.drawing()) return {size, d.baseline};

  const bool selected = p.Selected(i);
  if (selected) fillRounded(ctx, size, pl.Selection(), 5);
  if (!ctx.disabled) {
    ImGui::PushID(&p);
    ImGuiID id = ImGui::GetID(reinterpret_cast<const void*>(intptr_t(i) + 1));
    ImGui::PopID();
    ImRect bb(ImVec2(float(ctx.origin.x), float(ctx.origin.y)),
              ImVec2(float(ctx.origin.x + size.x), float(ctx.origin.y + size.y)));
    if (ImGui::ItemAdd(bb, id)) {
      bool hov = false, held = false;
      if (ImGui::ButtonBehavior(bb, id, &hov, &held, ImGuiButtonFlags_PressedOnClick)) {
        const ImGuiIO& io = ImGui::GetIO();
        p.pressed.push_back({i, io.KeyCtrl, io.KeyShift});
        ctx.frame->RequestRedraw();
      }
      if (hov && !selected) {
        Color over = pl.Text();
        over.a = 0x12;
        ctx.DrawList()->AddRectFilled(bb.Min, bb.Max, over.Packed(), float(ctx.Dp(5)));
      }
    }
  }
  ctx.Draw(content, Constraints::Exact(size), {0, 0});
  Node n;
  n.kind = "row";
  n.rect = ctx.Area(size);
  n.text = e.name;
  n.role = e.folder ? "folder" : "file";
  n.value = selected ? 1 : 0;
  if (selected) n.back = Slot::Selection;
  ctx.Record(std::move(n));
  return {size, d.baseline};
}

// The entries in a scrolling list on a Field background with a Line border.
Dims entryList(Picker& p, const Theme& th, const Ctx& ctx) {
  const Point size = ctx.cs.max;
  if (!ctx.drawing()) return {size, 0};
  const Palette& pl = pal();
  fillRounded(ctx, size, pl.Field(), 8);
  Inset::Uniform(4).Layout(ctx, [&](const Ctx& c) {
    const int n = int(p.Entries().size());
    if (n == 0) {
      if (!p.Listed()) return Dims{c.cs.max, 0};  // the error line says why
      const std::string empty = p.Request().folders ? "There are no folders here" : "This folder is empty";
      return Inset::Sym(12, 10).Layout(c, label(th, pl.Muted(), empty, 13));
    }
    const int reveal = p.TakeReveal();
    if (reveal >= 0) {
      // Rows are all of one height: scroll just enough to show the row whole.
      const int rowH = c.Measure([&](const Ctx& x) { return entryRow(p, th, x, 0); },
                                 {{c.cs.max.x, 0}, {c.cs.max.x, 1 << 24}}).size.y;
      const float top = float(reveal * rowH), bottom = float((reveal + 1) * rowH);
      if (top < p.list.scroll) p.list.scroll = top;
      if (bottom > p.list.scroll + float(c.cs.max.y)) p.list.scroll = bottom - float(c.cs.max.y);
    }
    return List(c, p.list, n, [&](const Ctx& x, int i) { return entryRow(p, th, x, i); }, pl.Control());
  });
  outline(ctx, size, pl.Line(), 8);
  return {size, 0};
}

// What OK chooses, in words.
std::string summary(const Picker& p) {
  std::vector<std::string> c = p.Choice();
  if (p.Request().folders) return c.empty() ? "" : c[0];
  if (c.empty()) return "";
  return c.size() == 1 ? "1 file selected" : std::to_string(c.size()) + " files selected";
}

}  // namespace

void pickerEvents(Picker& p, const Ctx& ctx) {
  if (!ctx.drawing() || p.Done()) return;
  if (p.cancel.Clicked()) p.Cancel();
  if (p.ok.Clicked()) p.Accept();
  if (p.up.Clicked()) p.Up();
  if (p.path.Submitted()) p.GoTyped(p.path.Text());
  // Presses name rows of the list they were made on: once the folder changes, the rest are stale.
  std::vector<RowPress> presses;
  presses.swap(p.pressed);
  const std::string folder = p.Folder();
  for (const RowPress& r : presses) {
    if (p.Done() || p.Folder() != folder) break;
    p.Press(r, ctx.Now());
  }
  if (!ctx.frame) return;
  const bool typing = p.path.Focused();
  for (const InputEvent& e : ctx.frame->Events()) {
    if (p.Done()) break;
    if (e.type != InputEvent::Key || !e.down) continue;
    if (e.code == GLFW_KEY_ESCAPE) {
      p.Cancel();
    } else if (typing) {
      continue;  // Enter and the arrows belong to the path editor
    } else if ((e.code == GLFW_KEY_ENTER || e.code == GLFW_KEY_KP_ENTER) && ctx.frame->FocusOnButton()) {
      continue;  // Enter presses the button that has the focus
    } else if (e.code == GLFW_KEY_ENTER || e.code == GLFW_KEY_KP_ENTER) {
      p.Enter();
    } else if (e.code == GLFW_KEY_UP) {
      p.Move(-1);
    } else if (e.code == GLFW_KEY_DOWN) {
      p.Move(1);
    }
  }
}

Dims drawPicker(Picker& p, const Theme& th, const Ctx& ctx) {
  const Point size = ctx.cs.max;
  const Palette& pl = pal();
  fillRounded(ctx, size, pl.Window(), 0);
  Inset::Uniform(16).Layout(ctx, [&](const Ctx& c) {
    std::vector<FlexChild> rows{
        Rigid([&](const Ctx& x) {
          return Row(Align::Middle).Layout(
              x, {Rigid([&](const Ctx& b) { return button(th, p.up, "Up", kSecondary)(b.InputOff(p.AtRoot())); }),
                  Rigid(hspace(8)),
                  Flexed(1, [&](const Ctx& f) { return field(f, th, p.path, "Type a folder path", false); })});
        }),
        Rigid(vspace(10)),
    };
    if (!p.ErrorText().empty()) {
      Label err = label(th, pl.Bad(), p.ErrorText(), 13);
      err.maxLines = 1;
      rows.push_back(Rigid(err));
      rows.push_back(Rigid(vspace(8)));
    }
    rows.push_back(Flexed(1, [&](const Ctx& x) { return entryList(p, th, x); }));
    rows.push_back(Rigid(vspace(14)));
    Label what = label(th, pl.Muted(), summary(p), 13);
    what.maxLines = 1;
    rows.push_back(Rigid([&](const Ctx& x) {
      return Row(Align::Middle).Layout(
          x, {Flexed(1, what), Rigid(hspace(12)), Rigid(button(th, p.cancel, "Cancel", kSecondary)), Rigid(hspace(8)),
              Rigid([&](const Ctx& b) {
                return button(th, p.ok, pickerOkLabel(p.Request()), kPrimary)(b.InputOff(!p.CanAccept()));
              })});
    }));
    return Column().Layout(c, rows);
  });
  return {size, 0};
}

}  // namespace qm::ui
