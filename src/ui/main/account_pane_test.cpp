#include "ui/main/account_pane.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "config/testing.h"
#include "ui/main/account_testing.h"
#include "ui/main/avatar.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;

TEST(SyncLine, TheFirstRowThatApplies) {
  const WallTime at = WallTime(std::chrono::seconds(1760000000));
  struct Case {
    const char* what;
    core::SyncStatus s;
    const char* text;
    Slot slot;
  } cases[] = {
      {"a key that cannot be used", {false, true, "", std::nullopt},
       "Sign out and in again to keep your saved computers with your account.", Slot::Warn},
      {"a failed round", {true, false, "the Quillomar account service is not answering", at},
       "Your saved computers could not be synced just now: the Quillomar account service is not answering. It will be "
       "tried again.",
       Slot::Warn},
      {"a failure that ends in a period gets no second one", {true, false, "the address book is full.", at},
       "Your saved computers could not be synced just now: the address book is full. It will be tried again.",
       Slot::Warn},
      {"on, no round yet", {true, false, "", std::nullopt}, "Syncing your saved computers\xE2\x80\xA6", Slot::Muted},
      {"on", {true, false, "", at},
       "Your saved computers are kept with your account, encrypted on this computer first, and follow you to every PC "
       "you sign in on.",
       Slot::Muted},
      {"off", {}, "", Slot::Muted},
  };
  for (const Case& c : cases) {
    Tinted t = syncLine(c.s);
    EXPECT_EQ(t.text, c.text) << c.what;
    EXPECT_EQ(t.color.slot, c.slot) << c.what;
  }
}

TEST(InitialOf, TheFirstLetterOrDigitOfAnyScript) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"alice@example.com", "A"},
      {"  \t bob@example.com ", "B"},
      {"7zip@example.com", "7"},
      {"._-alice@example.com", "A"},
      {"\xC3\xA9mile@example.com", "\xC3\x89"},           // é → É
      {"\xD0\xB6\xD0\xBE\xD1\x80\xD0\xB0@mail.ru", "\xD0\x96"},  // ж → Ж
      {"\xE4\xB8\xAD\xE6\x96\x87@example.cn", "\xE4\xB8\xAD"},    // 中: no case
      {"\xD9\xA3" "abc@example.com", "\xD9\xA3"},          // an Arabic-Indic digit three
      {"\xCC\x81" "x@example.com", "X"},                   // a combining mark is no letter
      {"@@..", ""},
      {"", ""},
      {"\xFF\xFE", ""},  // invalid bytes
  };
  for (const Case& c : cases) EXPECT_EQ(initialOf(c.in), c.want) << c.in;
}

class Account : public testing::AccountWindow {
 protected:
  const Node* shown(const std::string& text) { return find(text); }
  std::string message() {
    return m_->acct.busy ? "(busy)" : m_->acct.msg;
  }
};

TEST_F(Account, SigningInWithTheBoxTickedListsThisComputerInTheSameCall) {
  make();
  m_->settingsOpen = true;
  window();
  ASSERT_NE(shown("Quillomar works without an account. A free account keeps your saved computers with you on every PC you "
                  "sign in on, and adds the Quillomar relay, which connects computers whose networks do not allow a direct "
                  "connection."),
            nullptr);
  // Blanks around the address are not part of it.
  m_->acct.email.SetText("  " + email_ + " ");
  m_->acct.pw.SetText(kPassword);
  m_->acct.signIn.Click();
  window();
  EXPECT_TRUE(m_->acct.busy);
  // While it runs: "One moment…", and the fields, the box and the buttons take no input.
  const Node* wait = shown("One moment\xE2\x80\xA6");
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->slot, Slot::Muted);
  EXPECT_TRUE(tree().Find("Sign in", "button")->disabled);
  for (const Node* f : tree().All("field")) {
    if (f->text == "Password" || f->text == email_) {
      EXPECT_TRUE(f->disabled) << f->text;
    }
  }

  finish();
  window();
  EXPECT_FALSE(m_->acct.busy);
  EXPECT_EQ(m_->acct.msg, "");
  ASSERT_NE(shown("Signed in as " + email_), nullptr);
  EXPECT_EQ(m_->acct.email.Text(), "");
  EXPECT_EQ(m_->acct.pw.Text(), "");
  EXPECT_TRUE(app_->ThisComputerListed());
  EXPECT_NE(shown("This computer is on your list: your other PCs signed in to this account can connect to it."), nullptr);
  EXPECT_NE(tree().Find("Take it off the list", "button"), nullptr);
  EXPECT_NE(tree().Find("Manage account", "button"), nullptr);
  EXPECT_EQ(service_->Count("POST", "/v1/login"), 1);
}

TEST_F(Account, WithRemoteAccessOffSigningInListsNothingAndTheListLineSaysWhy) {
  make({.remote = false});
  ASSERT_NO_FATAL_FAILURE(signInHere());
  finish();
  window();
  ASSERT_NE(shown("Signed in as " + email_), nullptr);
  EXPECT_FALSE(app_->ThisComputerListed());
  EXPECT_NE(shown("This computer is not on your list. Switch on Allow remote access to be able to add it."), nullptr);
  EXPECT_EQ(tree().Find("Add this computer", "button"), nullptr);

  // Remote access on: the button comes, and listing runs in the background.
  ASSERT_FALSE(app_->Cfg->SetAllowRemote(true));
  window();
  ASSERT_NE(shown("This computer is not on your list, so your other PCs do not show it."), nullptr);
  ASSERT_TRUE(click("Add this computer"));
  EXPECT_TRUE(m_->acct.busy);
  finish();
  window();
  EXPECT_TRUE(app_->ThisComputerListed());
  // Taking it off is local and immediate.
  ASSERT_TRUE(click("Take it off the list"));
  EXPECT_FALSE(m_->acct.busy);
  EXPECT_FALSE(app_->ThisComputerListed());
  window();
  EXPECT_NE(tree().Find("Add this computer", "button"), nullptr);
}

TEST_F(Account, AFailedSignInShowsTheServicesTextInBadWithOneFinalPeriod) {
  make();
  struct Case {
    const char* what;
    std::string body;  // the service's answer; empty: the service's own refusal
    const char* shown;
  } cases[] = {
      {"the service's refusal", "", "The e-mail address or the password is wrong."},
      {"a text that ends in a period already",
       R"({"error":{"code":"locked","message":"too many tries. Wait a minute."}})", "Too many tries. Wait a minute."},
      {"no text at all", "{}", "The Quillomar account service answered with an error (403)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_->ClearFaults();
    if (!c.body.empty()) service_->SetFault("POST", "/v1/login", {.status = 403, .body = c.body});
    ASSERT_NO_FATAL_FAILURE(signInHere(c.body.empty() ? "not the password" : kPassword));
    finish();
    window();
    const Node* n = shown(c.shown);
    ASSERT_NE(n, nullptr) << m_->acct.msg;
    EXPECT_EQ(n->slot, Slot::Bad);
    EXPECT_FALSE(app_->Account().SignedIn);
    // The fields keep what was typed, to try again.
    EXPECT_EQ(m_->acct.email.Text(), email_);
  }
}

TEST_F(Account, AnEmptyAddressOrPasswordAsksForBothAndSendsNothing) {
  make();
  m_->settingsOpen = true;
  struct Case {
    const char* email;
    const char* password;
  } cases[] = {{"", kPassword}, {"   \t ", kPassword}, {"someone@example.com", ""}, {"", ""}};
  for (const Case& c : cases) {
    m_->acct.email.SetText(c.email);
    m_->acct.pw.SetText(c.password);
    m_->acct.signIn.Click();
    window();
    EXPECT_FALSE(m_->acct.busy) << c.email;
    const Node* n = shown("Enter your email address and password.");
    ASSERT_NE(n, nullptr) << c.email;
    EXPECT_EQ(n->slot, Slot::Bad);
    m_->acct.msg.clear();
  }
  EXPECT_EQ(service_->Count("POST", "/v1/login"), 0);
}

TEST_F(Account, EnterInThePasswordFieldSignsIn) {
  make();
  m_->settingsOpen = true;
  m_->acct.email.SetText(email_);
  window();
  m_->acct.pw.Focus();
  window();
  std::deque<InputEvent> typed;
  for (char ch : std::string(kPassword)) typed.push_back(testing::CharEvent(char32_t(ch)));
  window(1120, 900, typed);
  window(1120, 900, {testing::KeyEvent(GLFW_KEY_ENTER, true), testing::KeyEvent(GLFW_KEY_ENTER, false)});
  ASSERT_TRUE(m_->acct.busy) << m_->acct.msg;
  finish();
  EXPECT_TRUE(app_->Account().SignedIn);
}

TEST_F(Account, ARefreshThatFindsTheSessionEndedShowsTheSignedOutFormWithTheNotice) {
  make();
  ASSERT_NO_FATAL_FAILURE(signInHere());
  finish();
  m_->settingsOpen = false;
  window();
  // Another refusal of the refresh is not shown.
  service_->SetFault("GET", "/v1/me", {.status = 500, .body = R"({"error":{"code":"x","message":"busy"}})"});
  openSettingsHere();
  finish();
  EXPECT_EQ(m_->acct.msg, "");
  EXPECT_TRUE(app_->Account().SignedIn);

  service_->ClearFaults();
  service_->EndSessions(email_);
  openSettingsHere();
  finish();
  window();
  EXPECT_FALSE(app_->Account().SignedIn);
  const Node* notice =
      shown("You have been signed out of " + email_ + ". If you changed your password, sign in with the new one.");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->slot, Slot::Warn);
  const Node* msg = shown("You have been signed out \xE2\x80\x94 sign in again.");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->slot, Slot::Warn);
  EXPECT_NE(tree().Find("Email address", "field"), nullptr);
}

TEST_F(Account, SigningOutAndItsFailure) {
  make();
  ASSERT_NO_FATAL_FAILURE(signInHere());
  finish();
  window();
  {
    // The settings file cannot be written: the sign-out fails and the account stays.
    config::FileSizeLimit full(64);
    ASSERT_TRUE(click("Sign out"));
    EXPECT_TRUE(m_->acct.busy);
    finish();
  }
  window();
  EXPECT_TRUE(app_->Account().SignedIn);
  ASSERT_EQ(m_->acct.msg.rfind("Could not sign out: ", 0), 0u) << m_->acct.msg;
  EXPECT_EQ(m_->acct.msg.back(), '.');
  EXPECT_NE(m_->acct.msg[m_->acct.msg.size() - 2], '.');
  EXPECT_EQ(m_->acct.msgCol.slot, Slot::Bad);
  EXPECT_TRUE(test::Eventually([&] { return !tree().All("text").empty(); }));
  std::cerr << "sign-out failure: " << m_->acct.msg << "\n";

  ASSERT_TRUE(click("Sign out"));
  EXPECT_EQ(m_->acct.msg, "");  // emptied when the next call starts
  finish();
  window();
  EXPECT_FALSE(app_->Account().SignedIn);
  EXPECT_EQ(m_->acct.msg, "");
  EXPECT_NE(tree().Find("Sign in", "button"), nullptr);
  EXPECT_EQ(service_->Count("POST", "/v1/logout"), 1);
}

TEST_F(Account, ListingAndTakingOffFailWithTheirTexts) {
  make();
  m_->acct.addThis.value = false;  // not listed at the sign-in
  ASSERT_NO_FATAL_FAILURE(signInHere());
  finish();
  window();
  EXPECT_FALSE(app_->ThisComputerListed());
  {
    config::FileSizeLimit full(64);
    ASSERT_TRUE(click("Add this computer"));
    finish();
  }
  EXPECT_EQ(m_->acct.msg.rfind("This computer could not be added to your list: ", 0), 0u) << m_->acct.msg;
  EXPECT_EQ(m_->acct.msgCol.slot, Slot::Bad);
  // The store keeps the changed list in memory when its file cannot be written, so the computer
  // counts as listed now; taking it off fails the same way.
  window();
  {
    config::FileSizeLimit full(64);
    ASSERT_TRUE(click("Take it off the list"));
  }
  EXPECT_EQ(m_->acct.msg.rfind("This computer could not be taken off the list: ", 0), 0u) << m_->acct.msg;
  EXPECT_EQ(m_->acct.msgCol.slot, Slot::Bad);
}

TEST_F(Account, ASyncThatNeedsANewSignInHidesTheListLine) {
  make();
  ASSERT_FALSE(app_->Book()->SetAccount({email_, "some-token", Bytes(5, 1)}));  // a key that cannot be used
  m_->settingsOpen = true;
  window();
  const Node* n = shown("Sign out and in again to keep your saved computers with your account.");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->slot, Slot::Warn);
  EXPECT_EQ(tree().Find("Add this computer", "button"), nullptr);
  EXPECT_EQ(tree().Find("Take it off the list", "button"), nullptr);
  EXPECT_NE(tree().Find("Sign out", "button"), nullptr);
}

TEST_F(Account, TheSitesPagesOpenOnlyWithAWebSite) {
  struct Case {
    const char* what;
    std::string web;
    bool canOpen;
    std::vector<std::string> opened;
  } cases[] = {
      {"a site with trailing slashes", "https://www.example.org//", true,
       {"https://www.example.org/signup", "https://www.example.org/forgot"}},
      {"no site", "", true, {}},
      {"a site, but no way to open pages", "https://www.example.org", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make({.web = c.web});
    if (!c.canOpen) m_->openURL = nullptr;
    opened_.clear();
    m_->settingsOpen = true;
    window();
    const bool links = !c.web.empty();
    int creates = 0;  // the invitation's, and the pane's with a site
    for (const Node* b : tree().All("button")) creates += b->text == "Create an account";
    EXPECT_EQ(creates, links ? 2 : 1);
    EXPECT_EQ(tree().Find("Forgot your password?", "link") != nullptr, links);
    m_->acct.create.Click();
    m_->acct.forgot.Click();
    window();
    EXPECT_EQ(opened_, c.opened);
  }
}

}  // namespace
}  // namespace qm::ui
