#include "ui/main/updates_pane.h"

#include "core/app.h"
#include "ui/main/account_pane.h"
#include "ui/main/avatar.h"
#include "ui/main/main_window.h"

namespace qm::ui {

namespace {

constexpr const char* kApprovalNote =
    "Updating asks for administrator approval once and restarts Quillomar. A session with this computer drops for a "
    "few seconds and can be reconnected.";

Label oneLine(const Theme& th, Color c, const std::string& text, float sp) {
  Label l = label(th, c, text, sp);
  l.maxLines = 1;
  return l;
}

}  // namespace

void checkUpdate(Manager& m) {
  UpdatePane& u = m.upd;
  if (u.busy || !m.app || !m.app->Updates().Possible) return;
  u.busy = true;
  core::App* app = m.app;
  m.callInBackground(
      kCheckLimit,
      [app](const Context& ctx) {
        // The status, not this result, is what the section shows.
        (void)app->CheckForUpdate(ctx);
        return Error();
      },
      [&m](const Error&) { m.upd.busy = false; });
}

void installUpdate(Manager& m) {
  UpdatePane& u = m.upd;
  if (u.installing || !u.run) return;
  u.installing = true;
  u.failed.clear();
  u.SetStep("Getting ready\xE2\x80\xA6");
  auto run = u.run;
  UpdatePane* pane = &u;
  auto redraw = m.redraw;
  // Without a time limit of its own (the update sets its own), but ended with the window.
  m.callInBackground(
      std::chrono::nanoseconds::zero(),
      [run, pane, redraw](const Context& ctx) {
        return run(ctx, [pane, redraw](const std::string& step) {
          pane->SetStep(step);
          redraw();
        });
      },
      [&m](const Error& e) {
        m.upd.installing = false;
        if (e) m.upd.failed = sentence(e.Message());
      });
}

void updateEvents(Manager& m) {
  UpdatePane& u = m.upd;
  while (u.check.Clicked()) checkUpdate(m);
  while (u.download.Clicked()) openSite(m, "/download");
  while (u.install.Clicked()) installUpdate(m);
}

Tinted updateLine(bool checking, const core::UpdateStatus& s) {
  const Palette& p = pal();
  if (checking) return {"Checking\xE2\x80\xA6", p.Muted()};
  if (s.Newer) return {"Quillomar " + s.Latest + " is available", p.Link()};
  if (s.Err.empty() && s.Checked) return {"Up to date", p.Good()};
  return {"", p.Muted()};
}

Dims about(Manager& m, const Ctx& ctx) {
  const Palette& p = pal();
  UpdatePane& u = m.upd;
  const core::UpdateStatus s = m.app->Updates();
  const Tinted line = updateLine(u.busy, s);
  std::vector<FlexChild> rows = {
      Rigid(m.sectionTitle("About")),
      Rigid(vspace(8)),
      Rigid([&](const Ctx& c) {
        std::vector<FlexChild> row = {Rigid(label(m.th, p.Text(), "Quillomar " + m.version, 14))};
        if (s.Possible && !line.text.empty()) {
          row.push_back(Rigid(hspace(12)));
          Label state = oneLine(m.th, line.color, line.text, 13);
          state.align = TextAlign::End;
          row.push_back(Flexed(1, state));
        }
        return Row(Align::Baseline).Layout(c, row);
      }),
  };
  if (!s.Possible) return Column().Layout(ctx, rows);

  if (!s.Err.empty() && !u.busy && !s.Newer) {
    rows.push_back(Rigid(vspace(6)));
    // As every other failure: capitalised, with one final period.
    rows.push_back(Rigid(label(m.th, p.Warn(), sentence(s.Err), 13)));
  }
  std::optional<Tinted> msg;
  if (u.installing) {
    msg = Tinted{u.Step(), p.Muted()};
  } else if (!u.failed.empty()) {
    msg = Tinted{u.failed, p.Bad()};
  } else if (s.Newer && u.run) {
    msg = Tinted{kApprovalNote, p.Muted()};
  }
  if (msg) {
    rows.push_back(Rigid(vspace(6)));
    rows.push_back(Rigid(label(m.th, msg->color, msg->text, 13)));
  }
  rows.push_back(Rigid(vspace(12)));
  rows.push_back(Rigid([&](const Ctx& c) {
    const Ctx buttons = c.InputOff(u.busy || u.installing);
    std::vector<FlexChild> row;
    if (s.Newer) {
      if (u.run && u.failed.empty()) {
        row.push_back(Rigid(button(m.th, u.install, "Update now", kPrimary)));
      } else {
        row.push_back(Rigid(button(m.th, u.download, "Download from the website", kPrimary)));
      }
      row.push_back(Rigid(hspace(6)));
    }
    row.push_back(Rigid(button(m.th, u.check, "Check for updates", kSecondary)));
    return Row(Align::Middle).Layout(buttons, row);
  }));
  return Column().Layout(ctx, rows);
}

Dims settingsMark(Manager& m, const Ctx& ctx) {
  const Dims g = gear(ctx);
  if (m.app && m.app->Updates().Newer) {
    const Point at{g.size.x + ctx.Dp(2) - ctx.Dp(8), -ctx.Dp(2)};
    ctx.Draw([](const Ctx& c) { return dot(c, pal().Accent()); }, Constraints::Exact({ctx.Dp(8), ctx.Dp(8)}), at);
  }
  return g;
}

}  // namespace qm::ui
