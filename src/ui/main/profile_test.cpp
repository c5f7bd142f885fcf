#include "ui/main/profile.h"

#include <gtest/gtest.h>

#include "config/testing.h"
#include "ui/main/account_testing.h"

namespace qm::ui {
namespace {

constexpr const char* kInviteTitle = "Create a free Quillomar account";

class Profile : public testing::AccountWindow {
 protected:
  const Node* row() const { return tree().Find("", "profile"); }
  const Node* avatarNode() const {
    auto all = tree().All("avatar");
    return all.empty() ? nullptr : all[0];
  }
  // The focused field, if any.
  const Node* focusedField() const {
    for (const Node* f : tree().All("field")) {
      if (f->focused) return f;
    }
    return nullptr;
  }
};

TEST_F(Profile, TheRowShowsWhoIsSignedInOrInvitesToSignIn) {
  make();
  window();
  // Signed out: the person in the avatar, "Sign in" above the invitation to an account.
  const Node* r = row();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rect.W(), 376);
  EXPECT_EQ(r->rect.max.y, 900);
  const Node* a = avatarNode();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text, "");
  EXPECT_EQ(a->slot, Slot::Secondary);
  EXPECT_EQ(a->rect, (Rect{{16, 900 - 10 - 34}, {16 + 34, 900 - 10}}));
  const Node* sign = tree().Find("Sign in", "text");
  const Node* sub = tree().Find("or create a free account", "text");
  ASSERT_TRUE(sign && sub);
  EXPECT_EQ(sign->font, "Inter Tight SemiBold");
  EXPECT_EQ(sign->sp, 14);
  EXPECT_EQ(sub->sp, 12);
  EXPECT_EQ(sub->slot, Slot::Muted);
  EXPECT_EQ(sign->rect.min.x, a->rect.max.x + 10);
  const Node* g = tree().Find("gear", "icon");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->rect.W(), 20);
  EXPECT_EQ(g->rect.max.x, 376 - 16);
  EXPECT_EQ(g->slot, Slot::Muted);

  // Signed in: the initial on Accent and the address.
  ASSERT_FALSE(app_->Book()->SetAccount({"zoe.k@example.com", "token", Bytes(32, 7)}));
  window();
  a = avatarNode();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text, "Z");
  EXPECT_EQ(a->slot, Slot::Accent);
  const Node* initial = tree().Find("Z", "text");
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->sp, 15);
  EXPECT_EQ(initial->slot, Slot::OnAccent);
  EXPECT_TRUE(a->rect.Contains(initial->rect));
  const Node* email = tree().Find("zoe.k@example.com", "text");
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->font, "Inter Tight SemiBold");
  EXPECT_EQ(tree().Find("or create a free account", "text"), nullptr);

  // An address too long for the row is cut to one line.
  ASSERT_FALSE(app_->Book()->SetAccount({std::string(80, 'q') + "@example.com", "token", Bytes(32, 7)}));
  window();
  bool cut = false;
  for (const Node* t : tree().All("text")) cut = cut || (t->text.rfind("qqq", 0) == 0 && t->text.find("\xE2\x80\xA6") != std::string::npos);
  EXPECT_TRUE(cut);
}

TEST_F(Profile, WithoutAnAccountServiceTheRowReadsSettingsAndNothingInvites) {
  make({.account = false});
  window();
  const Node* r = row();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(avatarNode(), nullptr);
  const Node* s = tree().Find("Settings", "text");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->rect.min.x, 16);
  EXPECT_EQ(r->rect.H(), 14 + std::max(s->rect.H(), 20) + 14);  // the gear is the taller
  EXPECT_EQ(tree().Find(kInviteTitle, "text"), nullptr);
  EXPECT_FALSE(showInvitation(*m_));
  // The invitation's buttons are never handled.
  m_->nudge.signIn.Click();
  m_->nudge.hide.Click();
  m_->nudge.create.Click();
  window();
  EXPECT_FALSE(m_->settingsOpen);
  EXPECT_FALSE(m_->nudge.hidden);
  EXPECT_TRUE(opened_.empty());
  // The row opens the panel, whose first section is Appearance.
  ASSERT_TRUE(click("", "profile"));
  EXPECT_TRUE(m_->settingsOpen);
  window();
  EXPECT_EQ(tree().Find("Account", "text"), nullptr);
  EXPECT_NE(tree().Find("Appearance", "text"), nullptr);
}

TEST_F(Profile, AClickOnTheRowOpensThePanelWithTheCursorInTheEmailFieldWhenSignedOut) {
  make();
  window();
  ASSERT_TRUE(click("", "profile"));
  EXPECT_TRUE(m_->settingsOpen);
  window();
  const Node* f = focusedField();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->text, "Email address");

  // Signed in, only the panel opens.
  ASSERT_TRUE(click("Close"));
  ASSERT_FALSE(app_->Book()->SetAccount({email_, "token", Bytes(32, 7)}));
  window();
  ASSERT_TRUE(click("", "profile"));
  EXPECT_TRUE(m_->settingsOpen);
  window();
  EXPECT_EQ(focusedField(), nullptr);
}

TEST_F(Profile, TheInvitationSitsBetweenTheGridTitleAndTheGridAndLeadsToAnAccount) {
  make();
  window();
  const Node* title = tree().Find(kInviteTitle, "text");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->sp, 15);
  const Node* grid = tree().Find("Your computers", "text");
  ASSERT_NE(grid, nullptr);
  EXPECT_GT(title->rect.min.y, grid->rect.max.y);
  EXPECT_NE(find("Keep your saved computers with you on every PC you sign in on, and connect even where a network does "
                 "not allow a direct connection. Everything else works without an account."),
            nullptr);
  const Node* create = tree().Find("Create an account", "button");
  const Node* signIn = tree().Find("Sign in", "button");
  const Node* notNow = tree().Find("Not now", "button");
  ASSERT_TRUE(create && signIn && notNow);
  EXPECT_EQ(create->role, "primary");
  EXPECT_EQ(signIn->rect.min.x, create->rect.max.x + 6);
  EXPECT_EQ(notNow->rect.min.x, signIn->rect.max.x + 6);

  ASSERT_TRUE(click("Create an account"));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://www.example.org/signup"});
  ASSERT_TRUE(click("Sign in"));
  EXPECT_TRUE(m_->settingsOpen);
  window();
  ASSERT_NE(focusedField(), nullptr);
  EXPECT_EQ(focusedField()->text, "Email address");

  // Signed in, it goes; signed out again, it is back.
  ASSERT_FALSE(app_->Book()->SetAccount({email_, "token", Bytes(32, 7)}));
  m_->settingsOpen = false;
  window();
  EXPECT_EQ(tree().Find(kInviteTitle, "text"), nullptr);
  ASSERT_FALSE(app_->Book()->SetAccount({}));
  window();
  EXPECT_NE(tree().Find(kInviteTitle, "text"), nullptr);
}

TEST_F(Profile, NotNowHidesTheInvitationForGood) {
  make();
  window();
  const int gridAt = tree().Find("Your computers", "text")->rect.min.y;
  ASSERT_TRUE(click("Not now"));
  EXPECT_EQ(tree().Find(kInviteTitle, "text"), nullptr);
  EXPECT_EQ(tree().Find("Your computers", "text")->rect.min.y, gridAt);
  EXPECT_TRUE(config::LoadScoped(path_, false).config->AccountPromptHidden());
  EXPECT_FALSE(log_.HasPrefix("settings: dismissing"));
  // A new window of the same user does not show it either.
  make();
  window();
  EXPECT_EQ(tree().Find(kInviteTitle, "text"), nullptr);
}

TEST_F(Profile, NotNowWithAnUnwritableSettingsFileHidesItInThisWindowOnly) {
  make();
  window();
  {
    config::FileSizeLimit full(64);
    ASSERT_TRUE(click("Not now"));
  }
  EXPECT_EQ(tree().Find(kInviteTitle, "text"), nullptr);
  EXPECT_EQ(log_.CountPrefix("settings: dismissing the account invitation was not saved: "), 1) << log_.Text();
  window();
  EXPECT_EQ(log_.CountPrefix("settings: dismissing"), 1);
  make();
  window();
  EXPECT_NE(tree().Find(kInviteTitle, "text"), nullptr);
}

TEST_F(Profile, ADismissalStoredByAnotherProgramOfTheUserHidesItHereToo) {
  make();
  window();
  ASSERT_NE(tree().Find(kInviteTitle, "text"), nullptr);
  auto other = config::LoadScoped(path_, false);
  ASSERT_TRUE(other.config);
  ASSERT_FALSE(other.config->HideAccountPrompt());
  window();
  EXPECT_EQ(tree().Find(kInviteTitle, "text"), nullptr);
}

}  // namespace
}  // namespace qm::ui
