// A window of the toolkit with an editor, two buttons and the texts they made: what the window
// end-to-end test types into and clicks, through the same glue as every window.
#include <string>
#include <vector>

#include "ui/kit/widgets.h"
#include "ui/kit/window.h"

using namespace qm::ui;

int main() {
  Main([] {
    WindowOptions o;
    o.title = "Kit";
    o.widthDp = 480;
    o.heightDp = 320;
    auto w = Window::Open(o);
    if (!w.ok()) return;
    Theme th = newTheme();
    Editor ed;
    ed.submit = true;
    ed.maxChars = 40;
    Clickable add, clear;
    std::vector<std::string> lines;
    bool focused = false;
    while ((*w)->NextEvent() == Window::EventKind::Frame) {
      FrameEvent& fe = (*w)->Frame();
      if (!focused) {
        ed.Focus();
        focused = true;
      }
      if (ed.Submitted() || add.Clicked()) {
        if (!ed.Text().empty()) lines.push_back(ed.Text());
        ed.SetText("");
      }
      if (clear.Clicked()) lines.clear();
      const Ctx& ctx = fe.Context();
      syncTheme(th);
      fillRounded(ctx, ctx.cs.max, pal().Window(), 0);
      Inset::Uniform(16).Layout(ctx, [&](const Ctx& c) {
        std::vector<FlexChild> rows{
            Rigid([&](const Ctx& x) { return field(x, th, ed, "Type something", false); }), Rigid(vspace(8)),
            Rigid([&](const Ctx& x) {
              return Row(Align::Middle).Layout(x, {Rigid(button(th, add, "Add", kPrimary)), Rigid(hspace(6)),
                                                   Rigid(button(th, clear, "Clear", kSecondary))});
            }),
        };
        for (const std::string& l : lines) {
          rows.push_back(Rigid(vspace(6)));
          rows.push_back(Rigid(label(th, pal().Text(), l, 14)));
        }
        return Column().Layout(c, rows);
      });
      fe.Present();
    }
  });
}
