// The main window put together from its sections: the header, the side column with its cards,
// the main column, the bottom bar and the two arrangements; and Manage, which starts the
// sections' background work and runs the window. The only file of the main window that knows
// every section, so that the sections, which work on the record, never include each other.
#include <algorithm>

#include "core/app.h"
#include "ui/kit/brand.h"
#include "ui/kit/frame.h"
#include "ui/main/account_pane.h"
#include "ui/main/main_window.h"
#include "ui/main/profile.h"
#include "ui/main/service_card.h"
#include "ui/main/settings_panel.h"
#include "ui/main/thiscomputer.h"
#include "ui/main/updates_pane.h"

namespace qm::ui {

Dims Manager::header(const Ctx& ctx) { return brandHeader(ctx, th, "Remote desktop between your own computers"); }

Dims Manager::footer(const Ctx& ctx) {
  return label(th, pal().Muted(), "Connections are encrypted end to end and go directly between the two computers.",
               12)(ctx);
}

Dims Manager::bottomBar(const Ctx& ctx) {
  return Column().Layout(ctx, {Rigid(divider), Rigid([this](const Ctx& c) { return profileRow(*this, c); })});
}

std::vector<Widget> Manager::sideSections() {
  std::vector<Widget> s;
  s.push_back([this](const Ctx& c) { return header(c); });
  s.push_back([this](const Ctx& c) { return card(c, [this](const Ctx& x) { return connectForm(x); }); });
  s.push_back([this](const Ctx& c) { return card(c, [this](const Ctx& x) { return thisComputer(*this, x); }); });
  if (installApp) {
    s.push_back([this](const Ctx& c) { return card(c, [this](const Ctx& x) { return installCard(*this, x); }); });
  }
  return s;
}

std::vector<Widget> Manager::mainSections() {
  std::vector<Widget> s = {[this](const Ctx& c) { return gridTitle(c); }};
  if (showInvitation(*this)) s.push_back([this](const Ctx& c) { return invitation(*this, c); });
  s.push_back([this](const Ctx& c) { return grid(c); });
  return s;
}

Dims Manager::column(const Ctx& ctx, ListState& state, const std::vector<Widget>& sections, float insetDp) {
  const int n = int(sections.size());
  return List(
      ctx, state, n,
      [&](const Ctx& c, int i) {
        // The ends get the inset, neighbours 7 + 7 dp.
        Inset in{i == 0 ? insetDp : 7.0f, insetDp, i == n - 1 ? insetDp : 7.0f, insetDp};
        return in.Layout(c, sections[size_t(i)]);
      },
      th.fg);
}

Dims Manager::layoutWide(const Ctx& ctx) {
  const Point size = ctx.cs.max;
  const int sideW = std::min(size.x, ctx.Dp(376)), lineW = hairline(ctx);
  ctx.Draw(
      [this](const Ctx& c) {
        fillRounded(c, c.cs.max, pal().Sidebar(), 0);
        std::vector<Widget> sections = sideSections();
        sections.push_back([this](const Ctx& x) { return footer(x); });
        return Column().Layout(c, {Flexed(1, [&](const Ctx& x) { return column(x, sideList, sections, 16); }),
                                   Rigid([this](const Ctx& x) { return bottomBar(x); })});
      },
      Constraints::Exact({sideW, size.y}), {0, 0});
  ctx.Draw(
      [](const Ctx& c) {
        fillRounded(c, c.cs.max, pal().Line(), 0);
        return Dims{c.cs.max, 0};
      },
      Constraints::Exact({lineW, size.y}), {sideW, 0});
  ctx.Draw(
      [this](const Ctx& c) {
        std::vector<Widget> sections = mainSections();
        return column(c, mainList, sections, 22);
      },
      Constraints::Exact({std::max(0, size.x - sideW - lineW), size.y}), {sideW + lineW, 0});
  return {size, 0};
}

Dims Manager::layoutNarrow(const Ctx& ctx) {
  std::vector<Widget> sections = sideSections();
  for (Widget& w : mainSections()) sections.push_back(std::move(w));
  sections.push_back([this](const Ctx& x) { return footer(x); });
  return Column().Layout(ctx, {Flexed(1, [&](const Ctx& x) { return column(x, list, sections, 16); }),
                               Rigid([this](const Ctx& x) { return bottomBar(x); })});
}

Dims Manager::layout(const Ctx& ctx) {
  // Input first, so everything laid out in this frame shows its effect.
  nudgeEvents(*this, ctx);
  settingsEvents(*this, ctx);
  connectEvents();
  gridEvents();
  syncTheme(th);
  const Point size = ctx.cs.max;
  fillRounded(ctx, size, pal().Window(), 0);
  // While the settings panel is open the content is drawn but takes no input.
  const Ctx content = ctx.InputOff(settingsOpen);
  if (size.x < ctx.Dp(900)) {
    layoutNarrow(content);
  } else {
    layoutWide(content);
  }
  if (settingsOpen) settings(*this, ctx);
  return {size, 0};
}

void Manage(core::App& app, ManagerOps ops, const ManagerSeams& seams) {
  auto m = newManager(&app, ops.Version);
  m->autoTarget = ops.Auto;
  m->svc = ops.Service;
  m->installApp = ops.InstallApp;
  m->previews = ops.Previews;
  m->openURL = ops.OpenURL;
  m->fileOps = ops.Files;
  m->upd.run = ops.Update;
  pollService(*m);
  checkAccount(*m);
  checkUpdate(*m);
  auto stopSync = app.StartSync(m->redraw);
  m->loop(seams);
  // The sections' calls end before the App they use closes.
  m->endWork();
  m->endSessions();
  stopSync();
  app.Close();
}

}  // namespace qm::ui
