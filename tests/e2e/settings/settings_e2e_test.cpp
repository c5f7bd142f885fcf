// The settings panel's account section, the profile row and the invitation, driven as a person
// would with xdotool on an Xvfb display of the test's own: the window application against an
// HTTPS account service of the test's own, signing in and out, listing this computer, the
// refusals and the ended session; "Not now" for good, and with a settings file its user cannot
// write; and two computers (two homes, two windows) that find each other through the sync.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "config/paths.h"
#include "e2e/ui/driver.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "support/fake_account.h"
#include "support/settings_file.h"
#include "support/testuser.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kInvite = "Create a free Quillomar account";

// What a masked field shows for n characters.
std::string bullets(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += "\xE2\x80\xA2";
  return s;
}

// One computer: a home (a platform root of its own), an X display, and the window of the
// program on its per-user settings, talking to the shared account service.
class Computer : public TestScreen, public WindowUser {
 public:
  explicit Computer(FakeAccount& service) : WindowUser(x_, dump_), service_(service) {
    root_ = dir_ / "root";
    setenv(platform::kRootVariable, root_.c_str(), 1);
    settings_ = *config::DefaultPath();
    unsetenv(platform::kRootVariable);
  }

  // Writes this computer's settings (remote access on, a broker nobody runs).
  std::string Prepare() {
    setenv(platform::kRootVariable, root_.c_str(), 1);
    std::string made = WriteLocalSettings(settings_, "tcp://127.0.0.1:1");
    // This copy is not installed: the user dismissed the installer, so the main window opens.
    WriteFile((fs::path(settings_).parent_path() / "no-setup").string(), "");
    if (made.empty()) {
      auto l = config::LoadScoped(settings_, false);
      if (!l.config || l.config->SetAllowRemote(true)) made = "cannot switch remote access on";
      else id_ = l.config->Identity().ID();
    }
    unsetenv(platform::kRootVariable);
    return made;
  }
  std::map<std::string, std::string> Env() const {
    return {{"DISPLAY", x_.display()},
            {platform::kRootVariable, root_},
            {"QUILLOMAR_LAYOUT_DUMP", dump_},
            {"QUILLOMAR_E2E_ACCOUNT_URL", service_.URL()},
            {"QUILLOMAR_E2E_ACCOUNT_CA", service_.CAFile()}};
  }
  // The window, started with `prefix` in front of the program (another user, say); its id.
  unsigned long Open(std::vector<std::string> prefix = {}) {
    prefix.push_back(BuiltProgram("ui_settings_window"));
    window_ = Child(prefix, Env(), dir_ / "window.txt");
    win_ = waitWindow("Quillomar");
    if (win_ == 0) ADD_FAILURE() << "no window\n" << Log();
    if (!Eventually([&] { return hasText("Connect to a computer"); })) ADD_FAILURE() << "no first frame\n" << Log();
    return win_;
  }
  int CloseWindow() {
    closeWindow(win_);
    return window_.Wait(15s);
  }
  std::string Log() const { return ReadFile(dir_ / "window.txt"); }

  // Clicks the node of `kind` showing `text`.
  ::testing::AssertionResult Click(const std::string& text, const std::string& kind = "button") {
    if (!Eventually([&] { return hasText(text, kind); }, 20s)) {
      return ::testing::AssertionFailure() << "no " << kind << " \"" << text << "\"\n" << tree().dump(1);
    }
    clickIn(win_, find(text, kind));
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult Shows(const std::string& text, const std::string& slot = "",
                                   std::chrono::milliseconds within = 30s) {
    if (Eventually([&] { return slot.empty() ? hasText(text) : shows(text, slot); }, within)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the window does not show \"" << text << "\" " << slot << "\n"
                                         << tree().dump(1) << "\n" << Log();
  }
  // The settings panel opened from the profile row.
  ::testing::AssertionResult OpenPanel() {
    auto r = Click("", "profile");
    if (!r) return r;
    return Shows("Appearance");
  }
  bool FieldFocused(const std::string& hint) const {
    return Eventually([&] {
      auto f = node(hint, "field");
      return !f.is_null() && f.value("focused", false);
    }, 10s);
  }
  // Clicks into the field that shows `shown` (its text or hint), empties it and types `text`.
  void Type(const std::string& shown, const std::string& text) {
    clickIn(win_, find(shown, "field"));
    key("ctrl+a");
    key("BackSpace");
    type(text);
  }
  // Signs in from the open panel: the address, the password, Enter.
  void SignIn(const std::string& email, const std::string& password) {
    Type("Email address", email);
    Type("Password", password);
    key("Return");
  }

  std::string root_, settings_, id_;
  unsigned long win_ = 0;

 private:
  FakeAccount& service_;
  Child window_;
};

class AccountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok());
    service_.AddUser(kEmail, kPassword);
    ASSERT_EQ(pc_.Prepare(), "");
  }

  // Waits until the service has had no request for 3 seconds (the sync's long poll is held).
  bool quiet() {
    return Eventually([&] {
      size_t before = service_.Requests().size();
      std::this_thread::sleep_for(3s);
      return service_.Requests().size() == before;
    }, 60s);
  }

  static constexpr const char* kEmail = "ana@example.com";
  // Long polls are held for a minute (a write answers them at once), so the sync's watcher does
  // not find an ended session before the refresh this test is about.
  FakeAccount service_{{.tls = true, .waitHold = std::chrono::seconds(60)}};
  Computer pc_{service_};
};

TEST_F(AccountE2E, SigningInAndOutListingAndTheRefusalsAsAPersonDoesThem) {
  ASSERT_NE(pc_.Open(), 0u);
  ASSERT_TRUE(pc_.Shows("Sign in"));
  ASSERT_TRUE(pc_.Shows("or create a free account"));
  ASSERT_TRUE(pc_.Shows(kInvite));

  // The profile row opens the panel with the cursor in the e-mail field; Enter with nothing
  // typed asks for both and sends nothing.
  ASSERT_TRUE(pc_.OpenPanel());
  ASSERT_TRUE(pc_.FieldFocused("Email address")) << pc_.tree().dump(1);
  pc_.key("Return");
  ASSERT_TRUE(pc_.Shows("Enter your email address and password.", "Bad"));
  EXPECT_EQ(service_.Count("POST", "/v1/login"), 0);

  // A wrong password: the service's text, as a sentence, in Bad.
  pc_.type(kEmail);
  pc_.Type("Password", "not the password");
  pc_.key("Return");
  ASSERT_TRUE(pc_.Shows("The e-mail address or the password is wrong.", "Bad"));
  EXPECT_EQ(service_.Count("POST", "/v1/login"), 1);

  // The right one: signed in, the sync line, and this computer listed (the box was ticked and
  // remote access is on).
  pc_.Type(bullets(std::strlen("not the password")), kPassword);
  pc_.key("Return");
  ASSERT_TRUE(pc_.Shows(std::string("Signed in as ") + kEmail));
  ASSERT_TRUE(pc_.Shows("Your saved computers are kept with your account, encrypted on this computer first, and follow "
                        "you to every PC you sign in on.",
                        "Muted"));
  ASSERT_TRUE(pc_.Shows("This computer is on your list: your other PCs signed in to this account can connect to it."));
  EXPECT_TRUE(pc_.Shows(kEmail));  // the profile row
  EXPECT_FALSE(pc_.hasText(kInvite));

  // Off the list and on it again.
  ASSERT_TRUE(pc_.Click("Take it off the list"));
  ASSERT_TRUE(pc_.Shows("This computer is not on your list, so your other PCs do not show it."));
  ASSERT_TRUE(pc_.Click("Add this computer"));
  ASSERT_TRUE(pc_.Shows("This computer is on your list: your other PCs signed in to this account can connect to it."));

  // The service ends the session: the next opening of the panel refreshes and shows the
  // signed-out form with the notice. (Once the sync rounds that listing asked for are done, so
  // that the refresh is what finds it.)
  ASSERT_TRUE(quiet()) << "the sync goes on asking the service";
  service_.EndSessions(kEmail);
  ASSERT_TRUE(pc_.Click("Close"));
  ASSERT_TRUE(Eventually([&] { return !pc_.hasText("Appearance"); })) << pc_.tree().dump(1) << pc_.Log();
  ASSERT_TRUE(pc_.OpenPanel());
  ASSERT_TRUE(pc_.Shows(std::string("You have been signed out of ") + kEmail +
                            ". If you changed your password, sign in with the new one.",
                        "Warn"));
  ASSERT_TRUE(pc_.Shows("You have been signed out \xE2\x80\x94 sign in again.", "Warn"));
  ASSERT_TRUE(pc_.Shows("Sign in"));

  // Signed in again, then out.
  pc_.SignIn(kEmail, kPassword);
  ASSERT_TRUE(pc_.Shows(std::string("Signed in as ") + kEmail));
  const int logouts = service_.Count("POST", "/v1/logout");
  ASSERT_TRUE(pc_.Click("Sign out"));
  ASSERT_TRUE(Eventually([&] { return pc_.hasText("Email address", "field"); })) << pc_.tree().dump(1);
  EXPECT_EQ(service_.Count("POST", "/v1/logout"), logouts + 1);
  EXPECT_TRUE(pc_.Shows(kInvite));

  // A password typed and the panel closed on its backdrop: the next opening shows it empty.
  pc_.Type("Password", "half typed");
  ASSERT_TRUE(Eventually([&] { return pc_.hasText(bullets(std::strlen("half typed")), "field"); }));
  pc_.clickIn(pc_.win_, {4, 4, 4, 4});
  ASSERT_TRUE(Eventually([&] { return !pc_.hasText("Appearance"); }));
  ASSERT_TRUE(pc_.OpenPanel());
  EXPECT_TRUE(Eventually([&] { return pc_.hasText("Password", "field"); }));

  EXPECT_EQ(pc_.CloseWindow(), 0) << pc_.Log();
}

TEST_F(AccountE2E, NotNowHidesTheInvitationForGood) {
  ASSERT_NE(pc_.Open(), 0u);
  ASSERT_TRUE(pc_.Shows(kInvite));
  ASSERT_TRUE(pc_.Click("Not now"));
  ASSERT_TRUE(Eventually([&] { return !pc_.hasText(kInvite); }));
  EXPECT_NE(ReadFile(pc_.settings_).find("\"hide_account_prompt\": true"), std::string::npos) << ReadFile(pc_.settings_);
  ASSERT_EQ(pc_.CloseWindow(), 0);
  // The next window does not show it either.
  ASSERT_NE(pc_.Open(), 0u);
  ASSERT_TRUE(pc_.Shows("Your computers"));
  EXPECT_FALSE(pc_.hasText(kInvite));
  EXPECT_EQ(pc_.CloseWindow(), 0);
}

// As a real standard user whose settings folder it may not write: the invitation goes from
// this window with one log line, and comes back in the next.
TEST_F(AccountE2E, NotNowWithASettingsFileThatCannotBeWrittenHidesItInThisWindowOnly) {
  std::string why;
  auto user = EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  MakeUserHome(pc_.root_, *user);
  // The user's own settings, in a folder that they may read but not change.
  std::string home = pc_.root_ + "/home/" + user->name;
  setenv(platform::kRootVariable, pc_.root_.c_str(), 1);
  std::string made = AsUser(*user, [] {
    auto path = config::DefaultPath();
    if (!path.ok()) return path.error().Message();
    std::string made = WriteLocalSettings(*path, "tcp://127.0.0.1:1");
    WriteFile((fs::path(*path).parent_path() / "no-setup").string(), "");
    return made;
  });
  unsetenv(platform::kRootVariable);
  ASSERT_EQ(made, "");
  const std::string folder = home + "/.config/quillomar";
  ASSERT_TRUE(fs::exists(folder + "/config.json")) << folder;
  ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
  struct Restore {
    std::string f;
    ~Restore() { chmod(f.c_str(), 0700); }
  } restore{folder};
  // The layout tree goes where the user may write.
  ASSERT_EQ(chmod(pc_.dir_.path().c_str(), 0777), 0);
  const std::vector<std::string> asUser = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid),
                                           "--regid=" + std::to_string(user->gid), "--clear-groups", "--"};

  ASSERT_NE(pc_.Open(asUser), 0u);
  ASSERT_TRUE(pc_.Shows(kInvite));
  ASSERT_TRUE(pc_.Click("Not now"));
  ASSERT_TRUE(Eventually([&] { return !pc_.hasText(kInvite); }));
  auto lines = [&] {
    int n = 0;
    std::string log = pc_.Log();
    for (size_t at = 0; (at = log.find("settings: dismissing the account invitation was not saved: ", at)) != std::string::npos; at++) n++;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return lines() == 1; })) << pc_.Log();
  ASSERT_EQ(pc_.CloseWindow(), 0) << pc_.Log();
  EXPECT_EQ(lines(), 1);
  ASSERT_NE(pc_.Open(asUser), 0u);
  EXPECT_TRUE(pc_.Shows(kInvite));
  EXPECT_EQ(pc_.CloseWindow(), 0);
}

// Two computers of one person, each its own home and window: signed in on both with the box
// ticked, each appears in the other's saved computers through the sync.
TEST_F(AccountE2E, TwoComputersSignedInOnBothSeeEachOther) {
  Computer other(service_);
  ASSERT_EQ(other.Prepare(), "");
  ASSERT_NE(pc_.Open(), 0u);
  ASSERT_NE(other.Open(), 0u);
  for (Computer* c : {&pc_, &other}) {
    ASSERT_TRUE(c->OpenPanel());
    ASSERT_TRUE(c->FieldFocused("Email address"));
    c->type(kEmail);
    c->Type("Password", kPassword);
    c->key("Return");
    ASSERT_TRUE(c->Shows(std::string("Signed in as ") + kEmail));
    ASSERT_TRUE(c->Click("Close"));
  }
  // Each grid shows the other computer (by its ID on its tile), and only it: this computer's
  // own entry is never shown.
  for (auto [c, seen] : {std::pair{&pc_, other.id_}, std::pair{&other, pc_.id_}}) {
    EXPECT_TRUE(c->Shows(identity::FormatID(seen), "", 60s)) << c->Log();
    EXPECT_TRUE(c->Shows("1 computer"));
  }
  EXPECT_EQ(pc_.CloseWindow(), 0);
  EXPECT_EQ(other.CloseWindow(), 0);
}

}  // namespace
}  // namespace qm::test
