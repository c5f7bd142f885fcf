#include "ui/main/profile.h"

#include <imgui.h>

#include "core/app.h"
#include "ui/main/account_pane.h"
#include "ui/main/avatar.h"
#include "ui/main/main_window.h"
#include "ui/main/settings_panel.h"
#include "ui/main/updates_pane.h"

namespace qm::ui {

namespace {

// Opens the panel; someone signed out finds the cursor in the e-mail field.
void openForSignIn(Manager& m, const Ctx& ctx) {
  openSettings(m);
  if (m.app->AccountAvailable() && !m.app->Account().SignedIn && !ctx.disabled) m.acct.email.Focus();
}

Label oneLine(const Theme& th, Color c, const std::string& text, float sp, bool semiBold) {
  Label l = label(th, c, text, sp);
  l.maxLines = 1;
  if (semiBold) l.font.weight = Weight::SemiBold;
  return l;
}

}  // namespace

void nudgeEvents(Manager& m, const Ctx& ctx) {
  AccountNudge& n = m.nudge;
  if (n.profile.Clicked()) openForSignIn(m, ctx);
  if (!m.app->AccountAvailable()) return;
  if (n.signIn.Clicked()) openForSignIn(m, ctx);
  if (n.create.Clicked()) openSite(m, "/signup");
  if (n.hide.Clicked()) {
    n.hidden = true;  // gone from this window at once, whether or not the choice is stored
    if (Error e = m.app->Book()->HideAccountPrompt()) {
      m.app->Logf("settings: dismissing the account invitation was not saved: %v", e);
    }
  }
}

bool showInvitation(Manager& m) {
  return m.app->AccountAvailable() && !m.nudge.hidden && !m.app->Account().SignedIn &&
         !m.app->Book()->AccountPromptHidden();
}

Dims invitation(Manager& m, const Ctx& ctx) {
  const Palette& p = pal();
  Label title = label(m.th, p.Text(), "Create a free Quillomar account", 15);
  title.font.weight = Weight::SemiBold;
  return card(ctx, [&](const Ctx& c) {
    return Column().Layout(c, {
        Rigid(title),
        Rigid(vspace(4)),
        Rigid(label(m.th, p.Muted(),
                    "Keep your saved computers with you on every PC you sign in on, and connect even where a network "
                    "does not allow a direct connection. Everything else works without an account.",
                    13)),
        Rigid(vspace(12)),
        Rigid([&m](const Ctx& r) {
          return Row(Align::Middle).Layout(r, {
              Rigid(button(m.th, m.nudge.create, "Create an account", kPrimary)),
              Rigid(hspace(6)),
              Rigid(button(m.th, m.nudge.signIn, "Sign in", kSecondary)),
              Rigid(hspace(6)),
              Rigid(button(m.th, m.nudge.hide, "Not now", kSecondary)),
          });
        }),
    });
  });
}

Dims profileRow(Manager& m, const Ctx& ctx) {
  const Palette& p = pal();
  Widget mark = [&m](const Ctx& c) { return settingsMark(m, c); };
  Widget content;
  if (m.app->AccountAvailable()) {
    const core::AccountState st = m.app->Account();
    Widget text;
    if (st.SignedIn) {
      text = oneLine(m.th, p.Text(), st.Email, 14, true);
    } else {
      text = [&m, &p](const Ctx& c) {
        return Column().Layout(c, {Rigid(oneLine(m.th, p.Text(), "Sign in", 14, true)),
                                   Rigid(oneLine(m.th, p.Muted(), "or create a free account", 12, false))});
      };
    }
    const std::string initial = st.SignedIn ? initialOf(st.Email) : "";
    content = [&m, text, initial, mark](const Ctx& c) {
      return Inset::Sym(10, 16).Layout(c, [&](const Ctx& in) {
        return Row(Align::Middle).Layout(in, {
            Rigid([&](const Ctx& a) { return avatar(a, m.th, initial); }),
            Rigid(hspace(10)),
            Flexed(1, text),
            Rigid(hspace(10)),
            Rigid(mark),
        });
      });
    };
  } else {
    content = [&m, &p, mark](const Ctx& c) {
      return Inset::Sym(14, 16).Layout(c, [&](const Ctx& in) {
        return Row(Align::Middle).Layout(in, {Flexed(1, oneLine(m.th, p.Text(), "Settings", 14, true)), Rigid(mark)});
      });
    };
  }
  Widget row = [&content](const Ctx& c) { return FillWidth(c, content); };
  Dims d = ctx.Measure(row, ctx.cs);
  if (!ctx.drawing()) return d;
  Clickable& click = m.nudge.profile;
  click.Area(ctx, d.size, true);
  // The row reaches the window's edges: its focus mark goes inside it.
  const bool focused = click.Focusable(ctx, d.size, StopKind::Button, 0, true);
  if (click.Hovered() || click.Pressed()) {
    Color over = p.Text();
    over.a = click.Pressed() ? 0x30 : 0x18;
    fillRounded(ctx, d.size, over, 0);
  }
  ctx.Draw(row, ctx.cs, {0, 0});
  Node n;
  n.kind = "profile";
  n.rect = ctx.Area(d.size);
  n.disabled = ctx.disabled;
  n.focused = focused;
  ctx.Record(n);
  return d;
}

}  // namespace qm::ui
