#include "ui/main/settings_panel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/testing.h"
#include "ui/main/account_testing.h"

namespace qm::ui {
namespace {

class Panel : public testing::AccountWindow {
 protected:
  void TearDown() override {
    AccountWindow::TearDown();
    SetDark(false);
  }
  // The panel's background: the Card fill rounded by 12 dp.
  const Node* panel(float scale = 1) const {
    for (const Node* f : tree().All("fill")) {
      if (f->slot == Slot::Card && f->radius == int(std::lround(12 * scale))) return f;
    }
    return nullptr;
  }
  // The section titles in the panel, top to bottom.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    const Node* p = panel();
    for (const Node& n : tree().Nodes()) {
      if (n.kind == "text" && n.sp == 16 && n.font == "Inter Tight SemiBold" && p && p->rect.Contains(n.rect)) {
        out.push_back(n.text);
      }
    }
    return out;
  }
  std::string fileText() const { return test::ReadFile(path_); }
};

TEST_F(Panel, ItIs520DpWideAtMostAnd20DpFromEachSide) {
  make();
  m_->settingsOpen = true;
  struct Case {
    int w, h;
    int panelW;  // dp
  } cases[] = {{500, 420, 460}, {700, 420, 520}, {1120, 420, 520}, {380, 420, 340}};
  for (float scale : {1.0f, 1.5f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.w) + " dp at " + std::to_string(scale));
      window(c.w, c.h, {}, scale);
      const Node* p = panel(scale);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->rect.W(), int(std::lround(float(c.panelW) * scale)));
      const int W = int(std::lround(float(c.w) * scale)), H = int(std::lround(float(c.h) * scale));
      EXPECT_EQ(p->rect.min.x, (W - p->rect.W()) / 2);
      EXPECT_EQ(p->rect.min.y, (H - p->rect.H()) / 2);
      // The content does not fit 420 dp: the panel is as tall as the window leaves.
      EXPECT_EQ(p->rect.H(), H - 2 * int(std::lround(20 * scale)));
      // The backdrop covers the whole window.
      bool scrim = false;
      for (const Node* f : tree().All("fill")) scrim = scrim || (f->slot == Slot::Scrim && f->rect.W() == W && f->rect.H() == H);
      EXPECT_TRUE(scrim);
    }
  }
}

TEST_F(Panel, ItIsAsTallAsItsContentWhenThatFits) {
  make({.account = false});
  m_->settingsOpen = true;
  window(1120, 900);
  const Node* p = panel();
  ASSERT_NE(p, nullptr);
  // The title row, 4 dp, then Appearance (led by 14 dp, a divider and 16 dp), inside 20 dp.
  const Node* title = nullptr;  // the panel's (the profile row reads "Settings" too)
  for (const Node* n : tree().All("text")) {
    if (n->text == "Settings" && n->sp == 20) title = n;
  }
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->font, "Inter Tight SemiBold");
  const Node* close = tree().Find("Close", "button");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->role, "secondary");
  EXPECT_EQ(close->rect.max.x, p->rect.max.x - 20);
  EXPECT_EQ(std::min(title->rect.min.y, close->rect.min.y), p->rect.min.y + 20);
  const Node* divider = nullptr;  // the panel's first
  for (const Node* d : tree().All("divider")) {
    if (!divider && p->rect.Contains(d->rect)) divider = d;
  }
  ASSERT_NE(divider, nullptr);
  EXPECT_EQ(divider->rect.min.y, std::max(title->rect.max.y, close->rect.max.y) + 4 + 14);
  EXPECT_EQ(divider->rect.min.x, p->rect.min.x + 20);
  EXPECT_EQ(divider->rect.max.x, p->rect.max.x - 20);
  // About is last: without a release key to check with, only the version.
  const Node* version = tree().Find("Quillomar 0.2.7", "text");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(p->rect.max.y, version->rect.max.y + 20);
  EXPECT_LT(p->rect.H(), 900 - 40);
  EXPECT_EQ(tree().All("scrollbar").size(), 0u);
}

TEST_F(Panel, ItsSectionsInOrderByWhatTheBuildOffers) {
  struct Case {
    const char* what;
    bool account, service;
    std::vector<std::string> titles;
  } cases[] = {
      {"everything", true, true, {"Account", "Appearance", "Reach this computer when signed out", "About"}},
      {"no account service: Appearance first", false, true,
       {"Appearance", "Reach this computer when signed out", "About"}},
      {"no background service", true, false, {"Account", "Appearance", "About"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make({.account = c.account});
    m_->svc.Supported = c.service;
    m_->settingsOpen = true;
    window(1120, 2000);  // tall enough for all of them
    EXPECT_EQ(titles(), c.titles);
    // Every section is led by a divider.
    int dividers = 0;
    for (const Node* d : tree().All("divider")) dividers += panel()->rect.Contains(d->rect);
    EXPECT_EQ(dividers, int(c.titles.size()));
  }
}

TEST_F(Panel, AClickInsideKeepsItOpenAndOneOnTheBackdropClosesItForgettingThePassword) {
  make();
  openSettingsHere();
  m_->acct.email.SetText(email_);
  m_->acct.pw.SetText("half a passw");
  m_->acct.msg = "Enter your email address and password.";
  window();
  const Rect p = panel()->rect;
  // Inside the panel, away from its controls: below the Close button, at the left margin.
  window(1120, 900, click({{p.min.x + 2, p.min.y + 60}, {p.min.x + 6, p.min.y + 64}}));
  EXPECT_TRUE(m_->settingsOpen);
  EXPECT_EQ(m_->acct.pw.Text(), "half a passw");
  // On the backdrop, where the main content shows through.
  window(1120, 900, click({{4, 4}, {8, 8}}));
  EXPECT_FALSE(m_->settingsOpen);
  EXPECT_EQ(m_->acct.pw.Text(), "");
  EXPECT_EQ(m_->acct.msg, "");
  EXPECT_EQ(m_->acct.email.Text(), email_);  // the address stays
  EXPECT_EQ(panel(), nullptr);
  // Opening again shows an empty password field; Close closes it too.
  openSettingsHere();
  window();
  EXPECT_NE(tree().Find("Password", "field"), nullptr);
  ASSERT_TRUE(click("Close"));
  EXPECT_FALSE(m_->settingsOpen);
}

TEST_F(Panel, OpeningScrollsToTheTopAndRefreshesTheAccount) {
  make();
  ASSERT_NO_FATAL_FAILURE(signInHere());
  finish();
  m_->settingsOpen = false;
  m_->settingsList.scroll = 300;
  service_->ClearRequests();
  openSettingsHere();
  EXPECT_EQ(m_->settingsList.scroll, 0);
  finish();
  EXPECT_EQ(service_->Count("GET", "/v1/me"), 1);
  // Signed out, nothing is asked.
  ASSERT_FALSE(app_->SignOut(Context::Background().WithTimeout(std::chrono::seconds(20))));
  service_->ClearRequests();
  openSettingsHere();
  EXPECT_EQ(m_->acct.done.Size(), 0u);
  EXPECT_EQ(m_->work.Running(), 0u);
  EXPECT_EQ(service_->Count("GET", "/v1/me"), 0);
}

TEST_F(Panel, LightAndDarkSwitchTheColoursAndRecordTheChoice) {
  make();
  openSettingsHere();
  window();
  EXPECT_EQ(tree().Find("Light", "button")->role, "primary");
  EXPECT_EQ(tree().Find("Dark", "button")->role, "secondary");
  EXPECT_NE(find("Choose light or dark colours for Quillomar's windows."), nullptr);

  // The colours in use: nothing changes, nothing is written.
  const std::string before = fileText();
  struct stat st0 {};
  ASSERT_EQ(stat(path_.c_str(), &st0), 0);
  ASSERT_TRUE(click("Light"));
  EXPECT_FALSE(Dark());
  EXPECT_EQ(fileText(), before);
  struct stat st1 {};
  ASSERT_EQ(stat(path_.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
  EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);

  // Dark: this frame is drawn dark already, and the choice is stored.
  ASSERT_TRUE(click("Dark"));
  EXPECT_TRUE(Dark());
  EXPECT_TRUE(m_->th.bg.SameRGBA(DarkPalette().Window()));
  EXPECT_EQ(tree().Find("Dark", "button")->role, "primary");
  EXPECT_EQ(app_->Book()->Theme(), "dark");
  EXPECT_EQ(config::LoadScoped(path_, false).config->Theme(), "dark");
  EXPECT_FALSE(log_.HasPrefix("settings: the choice of colours was not saved"));

  // A choice that cannot be stored is only logged; the colours switch all the same.
  {
    config::FileSizeLimit full(64);
    ASSERT_TRUE(click("Light"));
  }
  EXPECT_FALSE(Dark());
  EXPECT_TRUE(log_.HasPrefix("settings: the choice of colours was not saved: "));
  EXPECT_EQ(config::LoadScoped(path_, false).config->Theme(), "dark");  // what the next start reads
}

}  // namespace
}  // namespace qm::ui
