#include "ui/main/settings_panel.h"

#include <algorithm>

#include "core/app.h"
#include "ui/main/account_pane.h"
#include "ui/main/main_window.h"
#include "ui/main/service_card.h"
#include "ui/main/updates_pane.h"

namespace qm::ui {

namespace {

// Takes every click the state holds; true when there was one.
bool taken(Clickable& c) {
  bool any = false;
  while (c.Clicked()) any = true;
  return any;
}

// The sections in their order, each led by 14 dp, a divider and 16 dp.
std::vector<Widget> sections(Manager& m) {
  std::vector<Widget> s;
  if (m.app->AccountAvailable()) s.push_back([&m](const Ctx& c) { return account(m, c); });
  s.push_back([&m](const Ctx& c) { return appearance(m, c); });
  if (m.svc.Supported) s.push_back([&m](const Ctx& c) { return unattended(m, c); });
  s.push_back([&m](const Ctx& c) { return about(m, c); });
  for (Widget& w : s) {
    w = [w](const Ctx& c) {
      return Column().Layout(c, {Rigid(vspace(14)), Rigid(divider), Rigid(vspace(16)), Rigid(w)});
    };
  }
  return s;
}

// The panel's insets: 20 dp around its content. The list reaches further right, to 4 dp from
// the edge, so its scroll bar sits in the margin beside the sections instead of over them.
constexpr float kInset = 20, kListRight = 4;

Dims titleRow(Manager& m, const Ctx& ctx) {
  Label title = label(m.th, pal().Text(), "Settings", 20);
  title.font.weight = Weight::SemiBold;
  return Row(Align::Middle).Layout(ctx, {Flexed(1, title), Rigid(button(m.th, m.settingsClose, "Close", kSecondary).Cancel())});
}

// The height the panel's content needs at a panel width of w pixels, its list not scrolled.
int naturalHeight(Manager& m, const Ctx& ctx, int w) {
  const int in = ctx.Dp(kInset);
  const int contentW = std::max(0, w - 2 * in);
  Constraints row{{contentW, 0}, {contentW, 1 << 24}};
  int h = 2 * in + ctx.Measure([&m](const Ctx& c) { return titleRow(m, c); }, row).size.y + ctx.Dp(4);
  for (const Widget& s : sections(m)) h += ctx.Measure(s, row).size.y;
  return h;
}

}  // namespace

int panelWidth(const Ctx& ctx, int windowW) {
  const int w = std::min(ctx.Dp(520), windowW - 2 * ctx.Dp(20));
  return w < 1 ? 0 : w;
}

void openSettings(Manager& m) {
  m.settingsOpen = true;
  m.settingsList.scroll = 0;
  m.settingsList.scrollToItem = -1;
  checkAccount(m);
}

void settingsEvents(Manager& m, const Ctx& ctx) {
  if (!m.settingsOpen) {
    // Clicks left over from the last frame the panel showed must not act when it opens again.
    for (Clickable* c : {&m.settingsClose, &m.settingsScrim, &m.settingsPanel, &m.lightBtn, &m.darkBtn, &m.upd.check,
                          &m.upd.download, &m.upd.install}) {
      taken(*c);
    }
    return;
  }
  const bool close = taken(m.settingsClose) | taken(m.settingsScrim);
  taken(m.settingsPanel);  // a click on the panel itself only keeps it from the backdrop
  if (close) {
    m.settingsOpen = false;
    m.acct.pw.SetText("");
    m.acct.msg.clear();
  }
  // The rest still runs in the frame in which the panel closed.
  if (m.app->AccountAvailable()) accountEvents(m, ctx);
  if (taken(m.lightBtn)) setDark(m, false);
  if (taken(m.darkBtn)) setDark(m, true);
  updateEvents(m);
}

void setDark(Manager& m, bool dark) {
  if (Dark() == dark) return;
  SetDark(dark);  // the open session windows repaint through their theme watchers
  if (Error e = m.app->Book()->SetTheme(dark ? "dark" : "light")) {
    m.app->Logf("settings: the choice of colours was not saved: %v", e);
  }
}

Dims appearance(Manager& m, const Ctx& ctx) {
  const bool dark = Dark();
  return Column().Layout(ctx, {
      Rigid(m.sectionTitle("Appearance")),
      Rigid(vspace(8)),
      Rigid(label(m.th, pal().Muted(), "Choose light or dark colours for Quillomar's windows.", 13)),
      Rigid(vspace(12)),
      Rigid([&m, dark](const Ctx& c) {
        return Row(Align::Middle).Layout(c, {
            Rigid(button(m.th, m.lightBtn, "Light", dark ? kSecondary : kPrimary)),
            Rigid(hspace(6)),
            Rigid(button(m.th, m.darkBtn, "Dark", dark ? kPrimary : kSecondary)),
        });
      }),
  });
}

Dims settingsBody(Manager& m, const Ctx& ctx) {
  const Point size = ctx.cs.max;
  const int in = ctx.Dp(kInset), listRight = ctx.Dp(kListRight);
  const int contentW = std::max(0, size.x - 2 * in);
  Widget title = [&m](const Ctx& c) { return titleRow(m, c); };
  const Dims head = ctx.Draw(title, {{contentW, 0}, {contentW, size.y}}, {in, in});
  const int top = in + head.size.y + ctx.Dp(4);
  const Point listSize{std::max(0, size.x - in - listRight), std::max(0, size.y - top - in)};
  const std::vector<Widget> list = sections(m);
  const float right = float(kInset - kListRight);
  ctx.Draw(
      [&](const Ctx& c) {
        return List(
            c, m.settingsList, int(list.size()),
            [&](const Ctx& x, int i) { return Inset{0, right, 0, 0}.Layout(x, list[size_t(i)]); }, m.th.fg);
      },
      Constraints::Exact(listSize), {in, top});
  return {size, 0};
}

Dims settings(Manager& m, const Ctx& ctx) {
  const Point size = ctx.cs.max;
  if (!ctx.drawing()) return {size, 0};
  fillRounded(ctx, size, pal().Scrim(), 0);
  const int w = panelWidth(ctx, size.x);
  const int maxH = size.y - 2 * ctx.Dp(20);
  if (w > 0 && maxH >= 1) {
    const int h = std::min(naturalHeight(m, ctx, w), maxH);
    ctx.Draw(
        [&m, w, h](const Ctx& c) {
          const Point panel{w, h};
          fillRounded(c, panel, pal().Card(), 12);
          settingsBody(m, c);
          outline(c, panel, pal().Line(), 12);
          // After the controls, so it takes only the clicks that none of them took and keeps
          // them from the backdrop.
          m.settingsPanel.Area(c, panel);
          return Dims{panel, 0};
        },
        Constraints::Exact({w, h}), {(size.x - w) / 2, (size.y - h) / 2});
  }
  // Last of all: the backdrop takes every click that nothing above took.
  m.settingsScrim.Area(ctx, size);
  return {size, 0};
}

}  // namespace qm::ui
