// The bar across the top of a session window: the other computer's name, display, quality and
// full screen, "View only", the connection's status and Disconnect.
#include "base/format.h"
#include "ui/session/session_window.h"

namespace qm::ui {

std::string qualityName(int quality) {
  switch (quality) {
    case 0: return "Low";
    case 2: return "High";
  }
  return "Balanced";
}

std::string statusText(const viewer::Stats& st) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(st.RTT).count();
  std::string t = Format("%.0f fps \xC2\xB7 %.1f Mbps \xC2\xB7 %d ms", st.FPS, st.Mbps, ms);
  if (!st.Route.empty()) t += " \xC2\xB7 " + st.Route;
  return t;
}

void SessionWin::toolbarClicks() {
  if (btnClose.Clicked() && ops.close) ops.close();  // the teardown then closes the session
  // The mode itself changes with the configuration event that follows.
  if (btnFull.Clicked() && ops.setFullscreen) ops.setFullscreen(!fullscreen);
  if (btnQuality.Clicked()) {
    quality = (quality + 1) % 3;
    s->SetQuality(quality);
  }
  if (btnDisplay.Clicked()) {
    const proto::Info info = s->Info().first;
    const int n = int(info.Displays.size());
    if (n > 1) s->SetDisplay((info.Current + 1) % n);
  }
  if (files && files->send.Clicked() && parts.files) sendFiles(*files, *parts.files, ops.redraw);
}

Dims SessionWin::toolbar(const Ctx& ctx) {
  const Palette& p = pal();
  // Named apart, not bound: clang 14 cannot capture structured bindings in the lambdas below.
  const auto infoAndGen = s->Info();
  const proto::Info& info = infoAndGen.first;
  const auto infoGen = infoAndGen.second;
  const int displays = int(info.Displays.size());
  const std::string status = ended ? "Disconnected" : statusText(s->Stats());
  // What the bar shows, for the window to redraw the bar alone when only that changed, and the
  // status alone when only its figures did.
  now_.barText = Format("%s|%d|%d|%d|%d|%d|%d|%d|%d", title, info.Current, displays, quality, fullscreen, int(info.Files),
                        int(info.AllowInput), int(infoGen != 0 && info.Version != 0), files ? int(files->picker.Running()) : -1);
  now_.statusText = status;

  auto background = [&](const Ctx& c) {
    const Point size = c.cs.max;
    fillRounded(c, size, p.Card(), 0);
    const int line = std::max(1, c.Dp(1));
    Ctx bottom = c;
    bottom.origin.y += size.y - line;
    fillRounded(bottom, {size.x, line}, p.Line(), 0);
    return Dims{size, 0};
  };
  auto content = [&](const Ctx& c) {
    return Inset::Sym(6, 10).Layout(c, [&](const Ctx& in) {
      std::vector<FlexChild> row;
      row.push_back(Rigid([&](const Ctx& x) {
        Ctx narrow = x;
        narrow.cs.max.x = std::min(x.cs.max.x, x.Dp(220));
        Label name = label(th, p.Text(), title, 14);
        name.font.weight = Weight::SemiBold;
        name.maxLines = 1;
        return name(narrow);
      }));
      row.push_back(Rigid(hspace(12)));
      if (!ended && displays > 1) {
        row.push_back(Rigid(button(th, btnDisplay, Format("Display %d of %d", info.Current + 1, displays), kSecondary)));
        row.push_back(Rigid(hspace(6)));
      }
      if (!ended) {
        row.push_back(Rigid(button(th, btnQuality, "Quality: " + qualityName(quality), kSecondary)));
        row.push_back(Rigid(hspace(6)));
      }
      row.push_back(Rigid(button(th, btnFull, fullscreen ? "Exit full screen" : "Full screen", kSecondary)));
      if (!ended && info.Files && files && files->ops.Pick) {
        row.push_back(Rigid(hspace(6)));
        row.push_back(Rigid([this](const Ctx& x) {
          return button(th, files->send, "Send files", kSecondary)(x.InputOff(files->picker.Running()));
        }));
      }
      row.push_back(Rigid(hspace(12)));
      // Only once the host has told: before that AllowInput says nothing.
      if (!ended && infoGen != 0 && info.Version != 0 && !info.AllowInput) {
        row.push_back(Rigid(label(th, p.Warn(), "View only", 12)));
        row.push_back(Rigid(hspace(12)));
      }
      row.push_back(Flexed(1, [&](const Ctx& x) {
        Label l = label(th, p.Muted(), status, 12);
        l.maxLines = 1;
        l.align = TextAlign::Middle;
        Dims d = l(x);
        if (x.drawing()) now_.status = Rect{x.origin, {x.origin.x + x.cs.max.x, x.origin.y + d.size.y}};
        return d;
      }));
      row.push_back(Rigid(hspace(12)));
      row.push_back(Rigid(button(th, btnClose, "Disconnect", kDanger)));
      return Row(Align::Middle).Layout(in, row);
    });
  };
  return Stack().Layout(ctx, {Expanded(background), Stacked(content)});
}

}  // namespace qm::ui
