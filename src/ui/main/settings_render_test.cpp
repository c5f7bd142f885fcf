// The settings panel, the profile row and the invitation in real windows under Xvfb, in both
// themes at both densities, against an account service of the tests' own: kept as PNGs under
// the build tree (ui-renders/), with probe pixels and the layout tree checked here.
#include <gtest/gtest.h>

#include <cmath>

#include "support/fake_account.h"
#include "ui/kit/render_testing.h"
#include "ui/main/main_render_testing.h"
#include "ui/main/profile.h"

namespace qm::ui {
namespace {

using testing::hex;
using testing::near;
using testing::Shot;

constexpr const char* kPassword = "correct horse";

// A colour drawn at its alpha over `back`.
Color over(Color c, Color back) {
  const float a = float(c.a) / 255;
  auto mix = [&](uint8_t x, uint8_t y) { return uint8_t(std::lround(float(x) * a + float(y) * (1 - a))); };
  return Color{mix(c.r, back.r), mix(c.g, back.g), mix(c.b, back.b), 255};
}

class SettingsRenders : public testing::RenderSuite {
 protected:
  static void SetUpTestSuite() {
    RenderSuite::SetUpTestSuite();
    service_ = new test::FakeAccount({.tls = true, .waitHold = std::chrono::seconds(2)});
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    RenderSuite::TearDownTestSuite();
  }

  // A user of the service of this render's own, so no render sees another's computers.
  void SetUp() override {
    RenderSuite::SetUp();
    static int renders = 0;
    kEmail = "marta" + std::to_string(++renders) + "@example.com";
    service_->AddUser(kEmail, kPassword);
  }

  // The App of a render with the account service (unless told otherwise) and a web site.
  static testing::AppPrep withAccount(std::function<void(core::App&)> before = nullptr, bool account = true) {
    return {[account](core::AppOptions& o) {
              o.Account = core::AppOptions::AccountService{account ? service_->URL() : "", service_->CAFile()};
              o.Web = core::AppOptions::WebSite{"https://www.example.org", "", ""};
            },
            std::move(before)};
  }
  static void signIn(core::App& app) {
    ASSERT_FALSE(app.SignIn(Context::Background().WithTimeout(std::chrono::seconds(20)), kEmail, kPassword));
    ASSERT_FALSE(app.Cfg->SetAllowRemote(true));
    ASSERT_FALSE(app.ListThisComputer(Context::Background().WithTimeout(std::chrono::seconds(20))));
  }
  // The window with the panel open, after `setup`.
  Shot panelShot(Point dp, testing::AppPrep prep, std::function<void(Manager&)> setup = nullptr) {
    ManagerOps ops;
    ops.Service.Supported = true;
    return testing::renderMain(
        dp, scale(),
        [setup](Manager& m) {
          m.settingsOpen = true;
          if (setup) setup(m);
        },
        ops, nullptr, prep);
  }
  // The panel's background and its checks: 520 dp at most, centred, Card inside, the backdrop
  // (Scrim over the side column) around it.
  const Node* checkPanel(const Shot& s, int widthDp) {
    const Node* panel = nullptr;
    for (const Node* f : s.tree.All("fill")) {
      if (f->slot == Slot::Card && f->radius == dp(12)) panel = f;
    }
    if (!panel) {
      ADD_FAILURE() << "no panel";
      return nullptr;
    }
    const Palette& p = pal();
    EXPECT_EQ(panel->rect.W(), dp(float(widthDp)));
    EXPECT_EQ(panel->rect.min.x, (s.size.x - panel->rect.W()) / 2);
    Color in = s.at(panel->rect.min.x + dp(8), panel->rect.min.y + dp(52));
    EXPECT_TRUE(near(in, p.Card(), 3)) << hex(in);
    Color edge = s.at(panel->rect.min.x, (panel->rect.min.y + panel->rect.max.y) / 2);
    EXPECT_TRUE(near(edge, p.Line(), 40)) << hex(edge);  // the outline, a pixel wide or more
    // The backdrop over whatever the window shows at its left: the side column, or the Window.
    Color back = s.at(dp(2), s.size.y / 2);
    const Color under = s.size.x >= dp(900) ? p.Sidebar() : p.Window();
    EXPECT_TRUE(near(back, over(p.Scrim(), under), 6)) << hex(back) << " want " << hex(over(p.Scrim(), under));
    return panel;
  }
  // The pixel in the middle of the left padding of a button: its background.
  Color buttonBack(const Shot& s, const Node* b) { return s.at(b->rect.min.x + dp(5), (b->rect.min.y + b->rect.max.y) / 2); }

  static test::FakeAccount* service_;
  static std::string kEmail;
};

test::FakeAccount* SettingsRenders::service_ = nullptr;
std::string SettingsRenders::kEmail;

// The last node of `kind` showing `text`: the panel's, drawn over the main content's.
const Node* last(const Tree& t, const std::string& text, const std::string& kind) {
  const Node* found = nullptr;
  for (const Node* n : t.All(kind)) {
    if (n->text == text) found = n;
  }
  return found;
}
int scrollbarsIn(const Tree& t, const Node* panel) {
  int n = 0;
  for (const Node* b : t.All("scrollbar")) n += panel->rect.Contains(b->rect);
  return n;
}

const Node* findText(const Tree& t, const std::string& text) {
  for (const Node* n : t.All("text")) {
    std::string s = n->text;
    std::replace(s.begin(), s.end(), '\n', ' ');
    if (s == text) return n;
  }
  return nullptr;
}

TEST_P(SettingsRenders, PanelSignedOut) {
  Shot s = panelShot({1120, 900}, withAccount());
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("settings-signed-out"), s.pixels, s.size));
  const Palette& p = pal();
  const Node* panel = checkPanel(s, 520);
  ASSERT_NE(panel, nullptr);
  const Node* title = s.tree.Find("Settings", "text");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->sp, 20);
  EXPECT_EQ(title->rect.min.x, panel->rect.min.x + dp(20));
  // The account section first, with its fields, the ticked box and the buttons.
  const Node* account = s.tree.Find("Account", "text");
  ASSERT_NE(account, nullptr);
  EXPECT_GT(account->rect.min.y, title->rect.max.y);
  const Node* email = s.tree.Find("Email address", "field");
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->rect.W(), dp(520) - 2 * dp(20));
  EXPECT_TRUE(near(s.mid(*email), p.Field(), 3)) << hex(s.mid(*email));
  const Node* box = s.tree.Find("Add this computer to my computers", "checkbox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->role, "checked");
  EXPECT_EQ(box->rect.W(), dp(20));
  Color fillOfBox = s.at(box->rect.min.x + box->rect.W() / 4, box->rect.min.y + box->rect.H() / 5);  // off the tick
  EXPECT_TRUE(near(fillOfBox, p.Accent(), 12)) << hex(fillOfBox);
  const Node* signIn = last(s.tree, "Sign in", "button");
  ASSERT_NE(signIn, nullptr);
  EXPECT_TRUE(near(buttonBack(s, signIn), p.Accent(), 4)) << hex(buttonBack(s, signIn));
  const Node* create = last(s.tree, "Create an account", "button");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->rect.min.x, signIn->rect.max.x + dp(6));
  EXPECT_TRUE(near(buttonBack(s, create), p.Secondary(), 4));
  const Node* forgot = s.tree.Find("Forgot your password?", "link");
  ASSERT_NE(forgot, nullptr);
  EXPECT_EQ(forgot->rect.max.x, panel->rect.max.x - dp(20));
  const Node* forgotText = s.tree.Find("Forgot your password?", "text");
  ASSERT_NE(forgotText, nullptr);
  EXPECT_EQ(forgotText->slot, Slot::Link);
  // Then Appearance, the background service's section and About (only the version, without a
  // release key); they fit, so the panel ends 20 dp under the version and does not scroll.
  const Node* appearance = s.tree.Find("Appearance", "text");
  ASSERT_NE(appearance, nullptr);
  EXPECT_GT(appearance->rect.min.y, signIn->rect.max.y);
  const Node* install = s.tree.Find("Install background service\xE2\x80\xA6", "button");
  ASSERT_NE(install, nullptr);
  const Node* version = s.tree.Find("Quillomar 0.2.7", "text");
  ASSERT_NE(version, nullptr);
  EXPECT_GT(version->rect.min.y, install->rect.max.y);
  EXPECT_EQ(version->rect.max.y + dp(20), panel->rect.max.y);
  EXPECT_EQ(scrollbarsIn(s.tree, panel), 0);
}

TEST_P(SettingsRenders, PanelSignedIn) {
  Shot s = panelShot({1120, 900}, withAccount(signIn));
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("settings-signed-in"), s.pixels, s.size));
  const Palette& p = pal();
  ASSERT_NE(checkPanel(s, 520), nullptr);
  const Node* who = findText(s.tree, std::string("Signed in as ") + kEmail);
  ASSERT_NE(who, nullptr);
  EXPECT_EQ(who->sp, 14);
  EXPECT_EQ(who->slot, Slot::Text);
  const Node* sync = findText(s.tree,
                              "Your saved computers are kept with your account, encrypted on this computer first, and "
                              "follow you to every PC you sign in on.");
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(sync->slot, Slot::Muted);
  EXPECT_EQ(sync->rect.min.y, who->rect.max.y + dp(6));
  const Node* listed = findText(s.tree, "This computer is on your list: your other PCs signed in to this account can connect to it.");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->rect.min.y, sync->rect.max.y + dp(10));
  const Node* off = s.tree.Find("Take it off the list", "button");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->rect.min.y, listed->rect.max.y + dp(8));
  const Node* manage = s.tree.Find("Manage account", "button");
  const Node* signOut = s.tree.Find("Sign out", "button");
  ASSERT_TRUE(manage && signOut);
  EXPECT_EQ(signOut->rect.min.x, manage->rect.max.x + dp(6));
  EXPECT_EQ(manage->rect.min.y, off->rect.max.y + dp(12));
  EXPECT_TRUE(near(buttonBack(s, signOut), p.Secondary(), 4));
  // The profile row under the backdrop names the account.
  EXPECT_NE(s.tree.Find(kEmail, "text"), nullptr);
  EXPECT_EQ(s.tree.Find("Create a free Quillomar account", "text"), nullptr);
}

TEST_P(SettingsRenders, PanelBusy) {
  Shot s = panelShot({1120, 900}, withAccount(), [](Manager& m) {
    m.acct.email.SetText(kEmail);
    m.acct.pw.SetText("hunter22");
    m.acct.busy = true;
    m.acct.msg = "an earlier message";
  });
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("settings-busy"), s.pixels, s.size));
  const Palette& p = pal();
  ASSERT_NE(checkPanel(s, 520), nullptr);
  const Node* wait = s.tree.Find("One moment\xE2\x80\xA6", "text");
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->slot, Slot::Muted);
  EXPECT_EQ(s.tree.Find("an earlier message", "text"), nullptr);
  const Node* email = s.tree.Find(kEmail, "field");
  ASSERT_NE(email, nullptr);
  EXPECT_TRUE(email->disabled);
  EXPECT_TRUE(s.tree.Find("Add this computer to my computers", "checkbox")->disabled);
  const Node* signIn = last(s.tree, "Sign in", "button");
  ASSERT_NE(signIn, nullptr);
  EXPECT_TRUE(signIn->disabled);
  EXPECT_TRUE(near(buttonBack(s, signIn), over(p.Accent().Faded(0.6f), p.Card()), 6)) << hex(buttonBack(s, signIn));
  // Light and Dark still take clicks.
  EXPECT_FALSE(s.tree.Find("Dark", "button")->disabled);
}

TEST_P(SettingsRenders, PanelAfterTheServiceEndedTheSession) {
  auto ended = [](core::App& app) {
    signIn(app);
    service_->EndSessions(kEmail);
    ASSERT_TRUE(app.RefreshAccount(Context::Background().WithTimeout(std::chrono::seconds(20))));
  };
  Shot s = panelShot({1120, 900}, withAccount(ended), [](Manager& m) {
    m.acct.msg = "You have been signed out \xE2\x80\x94 sign in again.";
    m.acct.msgCol = pal().Warn();
  });
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("settings-ended"), s.pixels, s.size));
  ASSERT_NE(checkPanel(s, 520), nullptr);
  const Node* notice =
      findText(s.tree, std::string("You have been signed out of ") + kEmail + ". If you changed your password, sign in with the new one.");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->slot, Slot::Warn);
  const Node* intro = nullptr;
  for (const Node* n : s.tree.All("text")) {
    if (n->text.rfind("Quillomar works without an account.", 0) == 0) intro = n;
  }
  ASSERT_NE(intro, nullptr);
  EXPECT_EQ(notice->rect.min.y, intro->rect.max.y + dp(10));
  // The message line is below the buttons; the list scrolls to it.
  EXPECT_NE(s.tree.Find("Email address", "field"), nullptr);
}

TEST_P(SettingsRenders, PanelWidthInNarrowWindows) {
  struct Case {
    int w;
    int panel;
  } cases[] = {{500, 460}, {700, 520}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    Shot s = panelShot({c.w, 700}, withAccount(nullptr, false));
    ASSERT_FALSE(s.pixels.empty());
    ASSERT_TRUE(WritePNG(name("settings-" + std::to_string(c.w)), s.pixels, s.size));
    const Node* panel = checkPanel(s, c.panel);
    ASSERT_NE(panel, nullptr);
    // Without an account service the panel starts with Appearance; it fits, so it is as tall as
    // its content and does not scroll.
    EXPECT_EQ(s.tree.Find("Account", "text"), nullptr);
    EXPECT_EQ(scrollbarsIn(s.tree, panel), 0);
    EXPECT_LT(panel->rect.H(), s.size.y - 2 * dp(20));
    const Node* light = s.tree.Find(dark() ? "Dark" : "Light", "button");
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->role, "primary");
    EXPECT_TRUE(near(buttonBack(s, light), pal().Accent(), 4));
  }
}

// The bottom of the side column: the profile row under its divider.
class ProfileRenders : public SettingsRenders {
 protected:
  Shot row(testing::AppPrep prep) {
    return testing::renderMain({900, 600}, scale(), nullptr, {}, nullptr, prep);
  }
  // The bottom bar's part of the shot, as its own picture: the side column's last 80 dp.
  void keep(const Shot& s, const std::string& what) {
    const int h = dp(80), w = dp(376);
    std::vector<uint8_t> part(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; y++) {
      const uint8_t* from = &s.pixels[(size_t(s.size.y - h + y) * size_t(s.size.x)) * 4];
      std::copy(from, from + size_t(w) * 4, &part[size_t(y) * size_t(w) * 4]);
    }
    ASSERT_TRUE(WritePNG(name(what), part, {w, h}));
  }
  const Node* rowNode(const Shot& s) {
    const Node* r = s.tree.Find("", "profile");
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_EQ(r->rect.W(), dp(376));
      EXPECT_EQ(r->rect.max.y, s.size.y);
    }
    return r;
  }
  // The gear: Muted on its ring (right of the middle), the side column between its teeth.
  void checkGear(const Shot& s, const Node* r) {
    const Node* g = s.tree.Find("gear", "icon");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->rect.W(), dp(20));
    EXPECT_EQ(g->rect.max.x, r->rect.max.x - dp(16));
    EXPECT_EQ((g->rect.min.y + g->rect.max.y) / 2, (r->rect.min.y + r->rect.max.y) / 2);
    const int x = g->rect.W() / 2;
    const int ring = int(std::lround(0.48f * float(x)));
    const int onRing = g->rect.min.x + x + (g->rect.W() - 2 * ring) / 2;
    Color c = s.at(onRing, g->rect.min.y + x);
    EXPECT_TRUE(near(c, pal().Muted(), 40)) << hex(c);
    Color mid = s.at(g->rect.min.x + x, g->rect.min.y + x);
    EXPECT_TRUE(near(mid, pal().Sidebar(), 12)) << hex(mid);  // the hole in the middle
  }
};

TEST_P(ProfileRenders, SignedIn) {
  Shot s = row(withAccount(signIn));
  ASSERT_FALSE(s.pixels.empty());
  keep(s, "profile-signed-in");
  const Node* r = rowNode(s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rect.H(), dp(10) + dp(34) + dp(10));
  const Node* a = s.tree.All("avatar").at(0);
  EXPECT_EQ(a->text, "M");
  EXPECT_EQ(a->rect.min.x, dp(16));
  Color ring = s.at(a->rect.min.x + dp(4), (a->rect.min.y + a->rect.max.y) / 2);
  EXPECT_TRUE(near(ring, pal().Accent(), 8)) << hex(ring);
  const Node* letter = s.tree.Find("M", "text");
  ASSERT_NE(letter, nullptr);
  bool white = false;  // some pixel of the initial is drawn in OnAccent
  for (int x = letter->rect.min.x; x < letter->rect.max.x && !white; x++) {
    for (int y = letter->rect.min.y; y < letter->rect.max.y && !white; y++) white = near(s.at(x, y), pal().OnAccent(), 30);
  }
  EXPECT_TRUE(white);
  const Node* email = s.tree.Find(kEmail, "text");
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->rect.min.x, a->rect.max.x + dp(10));
  checkGear(s, r);
}

TEST_P(ProfileRenders, SignedOut) {
  Shot s = row(withAccount());
  ASSERT_FALSE(s.pixels.empty());
  keep(s, "profile-signed-out");
  const Node* r = rowNode(s);
  ASSERT_NE(r, nullptr);
  const Node* a = s.tree.All("avatar").at(0);
  EXPECT_EQ(a->text, "");
  const int sz = a->rect.W();
  // Secondary at the side of the circle, the head in Control, the shoulders cut at the bottom.
  Color side = s.at(a->rect.min.x + dp(3), a->rect.min.y + sz / 2);
  EXPECT_TRUE(near(side, pal().Secondary(), 8)) << hex(side);
  Color head = s.at(a->rect.min.x + sz / 2, a->rect.min.y + int(0.38f * float(sz)));
  EXPECT_TRUE(near(head, pal().Control(), 8)) << hex(head);
  Color shoulders = s.at(a->rect.min.x + sz / 2, a->rect.min.y + int(0.9f * float(sz)));
  EXPECT_TRUE(near(shoulders, pal().Control(), 8)) << hex(shoulders);
  Color outside = s.at(a->rect.min.x + dp(1), a->rect.max.y - dp(1));  // the corner, beyond the circle
  EXPECT_TRUE(near(outside, pal().Sidebar(), 12)) << hex(outside);
  EXPECT_NE(s.tree.Find("Sign in", "text"), nullptr);
  EXPECT_EQ(s.tree.Find("or create a free account", "text")->slot, Slot::Muted);
  checkGear(s, r);
}

TEST_P(ProfileRenders, NoAccountService) {
  Shot s = row(withAccount(nullptr, false));
  ASSERT_FALSE(s.pixels.empty());
  keep(s, "profile-no-service");
  const Node* r = rowNode(s);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(s.tree.All("avatar").empty());
  const Node* t = s.tree.Find("Settings", "text");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rect.min.x, dp(16));
  EXPECT_EQ(r->rect.H(), dp(14) + std::max(t->rect.H(), dp(20)) + dp(14));
  checkGear(s, r);
}

TEST_P(ProfileRenders, Invitation) {
  Shot s = testing::renderMain({1120, 760}, scale(), nullptr, {}, nullptr, withAccount());
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("invitation"), s.pixels, s.size));
  const Palette& p = pal();
  const Node* title = s.tree.Find("Create a free Quillomar account", "text");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->sp, 15);
  EXPECT_EQ(title->font, "Inter Tight SemiBold");
  const Node* card = nullptr;
  for (const Node* f : s.tree.All("fill")) {
    if (f->slot == Slot::Card && f->rect.Contains(title->rect)) card = f;
  }
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(title->rect.min, (Point{card->rect.min.x + dp(16), card->rect.min.y + dp(16)}));
  EXPECT_TRUE(near(s.at(card->rect.min.x + dp(6), card->rect.min.y + card->rect.H() / 2), p.Card(), 3));
  const Node* grid = s.tree.Find("Your computers", "text");
  ASSERT_NE(grid, nullptr);
  EXPECT_GT(card->rect.min.y, grid->rect.max.y);
  const Node* create = s.tree.Find("Create an account", "button");
  ASSERT_NE(create, nullptr);
  EXPECT_TRUE(card->rect.Contains(create->rect));
  EXPECT_TRUE(near(buttonBack(s, create), p.Accent(), 4));
  const Node* notNow = s.tree.Find("Not now", "button");
  ASSERT_NE(notNow, nullptr);
  EXPECT_TRUE(near(buttonBack(s, notNow), p.Secondary(), 4));
  EXPECT_EQ(notNow->rect.max.y + dp(16), card->rect.max.y);
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, SettingsRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);
INSTANTIATE_TEST_SUITE_P(ThemesAndScales, ProfileRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

}  // namespace
}  // namespace qm::ui
