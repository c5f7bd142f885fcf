#include "ui/main/account_pane.h"

#include "core/app.h"
#include "ui/kit/icons.h"
#include "ui/main/main_window.h"
#include "ui/main/service_card.h"
#include "ui/main/thiscomputer.h"

namespace qm::ui {

namespace {

void say(AccountPane& a, std::string text, Color c) {
  a.msg = std::move(text);
  a.msgCol = c;
}

}  // namespace

void openSite(Manager& m, const std::string& path) {
  if (!m.openURL || !m.app) return;
  std::string base = m.app->WebURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return;
  m.openURL(base + path);
}

bool remoteOn(Manager& m) {
  if (!m.app) return false;
  if (m.app->ServiceManaged()) return svcState(m).running;
  return m.app->Cfg->AllowRemote();
}

void signIn(Manager& m, const std::string& email, const std::string& password) {
  AccountPane& a = m.acct;
  if (email.empty() || password.empty()) {
    say(a, "Enter your email address and password.", pal().Bad());
    return;
  }
  a.busy = true;
  a.msg.clear();
  // The wish to be listed is taken now, as the box and the switch stand.
  const bool list = a.addThis.value && remoteOn(m);
  core::App* app = m.app;
  m.callInBackground(
      kSignInLimit,
      [app, email, password, list](const Context& ctx) {
        Error e = app->SignIn(ctx, email, password);
        if (!e && list) {
          if (Error l = app->ListThisComputer(ctx)) app->Logf("account: this computer was not added to the list: %v", l);
        }
        return e;
      },
      [&m](const Error& e) {
        AccountPane& a = m.acct;
        a.busy = false;
        if (e) {
          say(a, sentence(e.Message()), pal().Bad());
          return;
        }
        a.email.SetText("");
        a.pw.SetText("");
      });
}

void signOut(Manager& m) {
  m.acct.busy = true;
  m.acct.msg.clear();
  core::App* app = m.app;
  m.callInBackground(
      kSignOutLimit, [app](const Context& ctx) { return app->SignOut(ctx); },
      [&m](const Error& e) {
        m.acct.busy = false;
        if (e) say(m.acct, "Could not sign out: " + withPeriod(e.Message()), pal().Bad());
      });
}

void listThisComputer(Manager& m) {
  m.acct.busy = true;
  m.acct.msg.clear();
  core::App* app = m.app;
  m.callInBackground(
      kListLimit, [app](const Context& ctx) { return app->ListThisComputer(ctx); },
      [&m](const Error& e) {
        m.acct.busy = false;
        if (e) say(m.acct, "This computer could not be added to your list: " + withPeriod(e.Message()), pal().Bad());
      });
}

void checkAccount(Manager& m) {
  if (!m.app || !m.app->Account().SignedIn) return;
  core::App* app = m.app;
  m.callInBackground(
      kRefreshLimit, [app](const Context& ctx) { return app->RefreshAccount(ctx); },
      [&m](const Error& e) {
        // Only the end of the session is shown; a refresh that merely failed changes nothing.
        if (e && !m.app->Account().SignedIn) say(m.acct, sentence(e.Message()), pal().Warn());
      });
}

void accountEvents(Manager& m, const Ctx& ctx) {
  AccountPane& a = m.acct;
  // Every click and Enter of the frame is taken, also those that find a call running.
  const bool submit = a.signIn.Clicked() | a.email.Submitted() | a.pw.Submitted();
  if (submit && !a.busy) signIn(m, trimWhiteSpace(a.email.Text()), a.pw.Text());
  if (a.signOut.Clicked() && !a.busy) signOut(m);
  if (a.create.Clicked()) openSite(m, "/signup");
  if (a.forgot.Clicked()) openSite(m, "/forgot");
  if (a.manage.Clicked()) openSite(m, "/account");
  a.addThis.Update();
  if (a.list.Clicked() && !a.busy && remoteOn(m)) listThisComputer(m);
  if (a.unlist.Clicked() && !a.busy) {
    // Only the local book changes (the sync takes it from there), so this runs here and now.
    if (Error e = m.app->UnlistThisComputer()) {
      say(a, "This computer could not be taken off the list: " + withPeriod(e.Message()), pal().Bad());
    }
  }
}

Tinted syncLine(const core::SyncStatus& s) {
  const Palette& p = pal();
  if (s.NeedsSignIn) return {"Sign out and in again to keep your saved computers with your account.", p.Warn()};
  if (!s.Err.empty()) {
    return {"Your saved computers could not be synced just now: " + withPeriod(s.Err) + " It will be tried again.",
            p.Warn()};
  }
  if (s.On && !s.At) return {"Syncing your saved computers\xE2\x80\xA6", p.Muted()};
  if (s.On) {
    return {"Your saved computers are kept with your account, encrypted on this computer first, and follow you to "
            "every PC you sign in on.",
            p.Muted()};
  }
  return {"", p.Muted()};
}

Dims thisComputerOnList(Manager& m, const Ctx& ctx) {
  if (!m.app->Sync().On) return {{0, 0}, 0};
  const Palette& p = pal();
  std::string text;
  Clickable* click = nullptr;
  std::string action;
  if (m.app->ThisComputerListed()) {
    text = "This computer is on your list: your other PCs signed in to this account can connect to it.";
    click = &m.acct.unlist;
    action = "Take it off the list";
  } else if (remoteOn(m)) {
    text = "This computer is not on your list, so your other PCs do not show it.";
    click = &m.acct.list;
    action = "Add this computer";
  } else {
    text = "This computer is not on your list. Switch on Allow remote access to be able to add it.";
  }
  std::vector<FlexChild> rows = {Rigid(vspace(10)), Rigid(label(m.th, p.Muted(), text, 13))};
  if (click) {
    rows.push_back(Rigid(vspace(8)));
    rows.push_back(Rigid(button(m.th, *click, action, kSecondary)));
  }
  return Column().Layout(ctx.InputOff(m.acct.busy), rows);
}

namespace {

// The message line: "One moment…" while a call runs, else the last message; nothing when none.
void messageLine(Manager& m, std::vector<FlexChild>& rows) {
  const AccountPane& a = m.acct;
  Tinted t = a.busy ? Tinted{"One moment\xE2\x80\xA6", pal().Muted()} : Tinted{a.msg, live(a.msgCol)};
  if (t.text.empty()) return;
  rows.push_back(Rigid(vspace(10)));
  rows.push_back(Rigid(label(m.th, t.color, t.text, 13)));
}

Dims signedIn(Manager& m, const Ctx& ctx, const core::AccountState& st) {
  const Palette& p = pal();
  const bool site = !m.app->WebURL().empty();
  Tinted sync = syncLine(m.app->Sync());
  std::vector<FlexChild> rows = {
      Rigid(m.sectionTitle("Account")),
      Rigid(vspace(8)),
      Rigid(label(m.th, p.Text(), "Signed in as " + st.Email, 14)),
      Rigid(vspace(6)),
  };
  if (!sync.text.empty()) rows.push_back(Rigid(label(m.th, sync.color, sync.text, 13)));
  rows.push_back(Rigid([&m](const Ctx& c) { return thisComputerOnList(m, c); }));
  rows.push_back(Rigid(vspace(12)));
  rows.push_back(Rigid([&m, site](const Ctx& c) {
    std::vector<FlexChild> buttons;
    if (site) {
      buttons.push_back(Rigid(button(m.th, m.acct.manage, "Manage account", kSecondary)));
      buttons.push_back(Rigid(hspace(6)));
    }
    buttons.push_back(Rigid(button(m.th, m.acct.signOut, "Sign out", kSecondary)));
    return Row(Align::Middle).Layout(c.InputOff(m.acct.busy), buttons);
  }));
  messageLine(m, rows);
  return Column().Layout(ctx, rows);
}

Dims signedOut(Manager& m, const Ctx& ctx, const core::AccountState& st) {
  const Palette& p = pal();
  const bool site = !m.app->WebURL().empty();
  AccountPane& a = m.acct;
  std::vector<FlexChild> rows = {
      Rigid(m.sectionTitle("Account")),
      Rigid(vspace(8)),
      Rigid(label(m.th, p.Muted(),
                  "Quillomar works without an account. A free account keeps your saved computers with you on every PC "
                  "you sign in on, and adds the Quillomar relay, which connects computers whose networks do not allow "
                  "a direct connection.",
                  13)),
  };
  if (!st.Ended.empty()) {
    rows.push_back(Rigid(vspace(10)));
    rows.push_back(Rigid(label(m.th, p.Warn(),
                               "You have been signed out of " + st.Ended +
                                   ". If you changed your password, sign in with the new one.",
                               13)));
  }
  // The fields, the box and the buttons take no input while a call runs.
  auto still = [&a](Widget w) { return Rigid([&a, w](const Ctx& c) { return w(c.InputOff(a.busy)); }); };
  rows.push_back(Rigid(vspace(12)));
  rows.push_back(still([&m](const Ctx& c) { return field(c, m.th, m.acct.email, "Email address", false); }));
  rows.push_back(Rigid(vspace(8)));
  rows.push_back(still([&m](const Ctx& c) { return field(c, m.th, m.acct.pw, "Password", false); }));
  rows.push_back(Rigid(vspace(10)));
  rows.push_back(still([&m](const Ctx& c) {
    return checkBox(c, m.th, m.acct.addThis, "Add this computer to my computers", 13, 20, pal().Accent(), pal().Text());
  }));
  rows.push_back(Rigid(vspace(2)));
  rows.push_back(Rigid(label(m.th, p.Muted(),
                             "Your other PCs signed in to this account will be able to connect to this one. Untick it "
                             "on a computer that is not yours.",
                             12)));
  rows.push_back(Rigid(vspace(12)));
  rows.push_back(still([&m, site](const Ctx& c) {
    std::vector<FlexChild> buttons = {Rigid(button(m.th, m.acct.signIn, "Sign in", kPrimary).Default())};
    if (site) {
      buttons.push_back(Rigid(hspace(6)));
      buttons.push_back(Rigid(button(m.th, m.acct.create, "Create an account", kSecondary)));
      buttons.push_back(Flexed(1, [](const Ctx& x) { return Gap(x, x.cs.max.x, 0); }));
      buttons.push_back(
          Rigid([&m](const Ctx& x) { return textLink(x, m.th, m.acct.forgot, "Forgot your password?"); }));
    }
    return Row(Align::Middle).Layout(c, buttons);
  }));
  messageLine(m, rows);
  return Column().Layout(ctx, rows);
}

}  // namespace

Dims account(Manager& m, const Ctx& ctx) {
  const core::AccountState st = m.app->Account();
  return st.SignedIn ? signedIn(m, ctx, st) : signedOut(m, ctx, st);
}

}  // namespace qm::ui
