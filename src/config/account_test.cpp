// Account, theme, invitation flag and sync state of the per-user settings.
#include "config/config.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/syserror.h"
#include "config/testing.h"
#include "config/theme.h"

namespace qm::config {
namespace {

using UserStateTest = SettingsTest;

const Bytes kVaultKey(32, 0xAB);

ino_t inodeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

Peer peer(const std::string& id, const std::string& name, const std::string& pw = "", int64_t modified = 0) {
  return Peer{name, id, pw, modified ? WallTime(std::chrono::seconds(modified)) : WallTime{}};
}

TEST_F(UserStateTest, SigningInAndOutResetsTheSync) {
  auto c = load(user_);
  ASSERT_FALSE(c->SetAccount({"me@example.com", "session-token", kVaultKey}));
  ASSERT_FALSE(c->ApplySync({}, {}, 9, {{"AAAAAAAAAAAAAAAAAAAA", "digest"}}).error());
  std::string text = read(user_);
  EXPECT_NE(text.find("\"email\": \"me@example.com\""), std::string::npos);
  EXPECT_EQ(text.find("session-token"), std::string::npos);  // sealed, never in the clear
  EXPECT_NE(text.find("\"sync\""), std::string::npos);
  auto other = load(user_);
  EXPECT_EQ(other->Account(), (Account{"me@example.com", "session-token", kVaultKey}));
  EXPECT_TRUE(other->Account().SignedIn());
  EXPECT_EQ(other->SyncState().Version, 9);

  // Signing out clears every field, whatever else the caller passes.
  ASSERT_FALSE(c->SetAccount({"me@example.com", "", kVaultKey}));
  EXPECT_EQ(c->Account(), Account{});
  EXPECT_EQ(c->SyncState().Version, 0);
  EXPECT_TRUE(c->SyncState().Base.empty());
  text = read(user_);
  EXPECT_EQ(text.find("\"account\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"sync\""), std::string::npos) << text;
}

TEST_F(UserStateTest, AFailedSaveRestoresTheUsersFields) {
  auto c = load(user_);
  ASSERT_FALSE(c->SetAccount({"me@example.com", "tok", kVaultKey}));
  ASSERT_FALSE(c->ApplySync({peer("AAAAAAAAAAAAAAAAAAAA", "a")}, {}, 4, {{"AAAAAAAAAAAAAAAAAAAA", "d"}}).error());
  ASSERT_FALSE(c->SetTheme("dark"));
  const std::string before = read(user_);
  {
    FileSizeLimit limit(64);
    EXPECT_EQ(ErrnoOf(c->SetAccount({"you@example.com", "other", {}})), EFBIG);
    EXPECT_EQ(ErrnoOf(c->SetTheme("light")), EFBIG);
    EXPECT_EQ(ErrnoOf(c->HideAccountPrompt()), EFBIG);
    EXPECT_EQ(ErrnoOf(c->ApplySync({}, c->Peers(), 5, {}).error()), EFBIG);
  }
  EXPECT_EQ(read(user_), before);
  EXPECT_EQ(c->Account().Email, "me@example.com");
  EXPECT_EQ(c->SyncState().Version, 4);
  EXPECT_EQ(c->SyncState().Base.size(), 1u);
  EXPECT_EQ(c->Theme(), "dark");
  EXPECT_FALSE(c->AccountPromptHidden());
  EXPECT_EQ(c->Peers().size(), 1u);
}

TEST_F(UserStateTest, TheSharedFileKeepsNoSignInAndNoSync) {
  auto m = load(machine_, true);
  const std::string before = read(machine_);
  EXPECT_TRUE(m->SetAccount({"me@example.com", "tok", {}}).Is(ErrSharedSignIn));
  EXPECT_FALSE(m->Account().SignedIn());
  auto r = m->ApplySync({peer("AAAAAAAAAAAAAAAAAAAA", "a")}, {}, 1, {});
  EXPECT_TRUE(r.error().Is(ErrSharedPeers));
  EXPECT_EQ(read(machine_), before);
  EXPECT_FALSE(m->SetAccount({}));  // signing out is allowed there
}

TEST_F(UserStateTest, TheThemeIsDarkOrLight) {
  auto c = load(user_);
  EXPECT_EQ(c->Theme(), "light");
  EXPECT_EQ(SavedTheme(user_), "light");
  ASSERT_FALSE(c->SetTheme("dark"));
  EXPECT_EQ(c->Theme(), "dark");
  EXPECT_EQ(SavedTheme(user_), "dark");
  ASSERT_FALSE(c->SetTheme("Dark"));  // exact comparison
  EXPECT_EQ(c->Theme(), "light");
  EXPECT_NE(read(user_).find("\"theme\": \"light\""), std::string::npos);

  // A value written by hand that is neither reads as light.
  std::string text = read(user_);
  text.replace(text.find("\"light\""), 7, "\"purple\"");
  write(user_, text);
  EXPECT_EQ(c->Theme(), "light");
}

TEST_F(UserStateTest, TheSavedThemeNeedsOnlyTheThemeKey) {
  struct Case {
    const char* what;
    const char* text;  // null: no file
    const char* want;
  };
  const Case cases[] = {
      {"no file", nullptr, "light"},
      {"only a theme", R"({"theme": "dark"})", "dark"},
      {"other keys broken", R"({"theme": "dark", "peers": 5, "allow_input": "x"})", "dark"},
      {"damaged", R"({"theme": "dark")", "light"},
      {"a theme of another type", R"({"theme": 1})", "light"},
      {"not an object", R"(["dark"])", "light"},
      {"another case", R"({"theme": "DARK"})", "light"},
  };
  for (const Case& c : cases) {
    std::string path = root_ / "theme.json";
    std::filesystem::remove(path);
    if (c.text) test::WriteFile(path, c.text);
    EXPECT_EQ(SavedTheme(path), c.want) << c.what;
  }
}

TEST_F(UserStateTest, TheInvitationIsDismissedOnce) {
  auto c = load(user_);
  EXPECT_FALSE(c->AccountPromptHidden());
  ASSERT_FALSE(c->HideAccountPrompt());
  EXPECT_NE(read(user_).find("\"hide_account_prompt\": true"), std::string::npos);
  ino_t written = inodeOf(user_);
  ASSERT_FALSE(c->HideAccountPrompt());
  EXPECT_EQ(inodeOf(user_), written);  // the second call wrote nothing
  EXPECT_TRUE(load(user_)->AccountPromptHidden());
}

TEST_F(UserStateTest, AnotherProcesssChangesAreTakenOver) {
  auto a = load(user_);
  auto b = load(user_);
  ASSERT_FALSE(a->SetAccount({"me@example.com", "tok", kVaultKey}));
  ASSERT_FALSE(a->SetTheme("dark"));
  ASSERT_FALSE(a->HideAccountPrompt());
  EXPECT_EQ(b->Account().Token, "tok");
  EXPECT_EQ(b->Theme(), "dark");
  EXPECT_TRUE(b->AccountPromptHidden());
  // b's own save builds on what it took over.
  ASSERT_FALSE(b->SetAllowRemote(true));
  auto c = load(user_);
  EXPECT_EQ(c->Theme(), "dark");
  EXPECT_TRUE(c->Account().SignedIn());
}

TEST_F(UserStateTest, AFileDamagedByHandIsNotTakenOver) {
  auto c = load(user_);
  ASSERT_FALSE(c->SetTheme("dark"));
  write(user_, "{ this is not JSON");
  EXPECT_EQ(c->Theme(), "dark");  // silent, the store keeps its values
  EXPECT_TRUE(c->Peers().empty());
  ASSERT_FALSE(c->SavePeer(peer("AAAAAAAAAAAAAAAAAAAA", "a")));
  auto again = load(user_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Theme(), "dark");
  EXPECT_EQ(again->Peers().size(), 1u);
}

TEST_F(UserStateTest, ASyncResultRespectsThisProcesssChangesDuringTheRound) {
  auto c = load(user_);
  for (const auto& p : {peer("AAAAAAAAAAAAAAAAAAAA", "renamed here"), peer("BBBBBBBBBBBBBBBBBBBB", "bee"),
                        peer("CCCCCCCCCCCCCCCCCCCC", "sea"), peer("EEEEEEEEEEEEEEEEEEEE", "added here")}) {
    ASSERT_FALSE(c->SavePeer(p));
  }
  // What the round saw at its start: A under its old name, B, C, and D, since deleted here.
  const std::vector<Peer> snapshot = {peer("AAAAAAAAAAAAAAAAAAAA", "old name"), peer("BBBBBBBBBBBBBBBBBBBB", "bee"),
                                      peer("CCCCCCCCCCCCCCCCCCCC", "sea"), peer("DDDDDDDDDDDDDDDDDDDD", "dee")};
  // The merge kept the old names, changed B's password, dropped C, kept D and brought F.
  const std::vector<Peer> merged = {peer("FFFFFFFFFFFFFFFFFFFF", "from elsewhere", "", 1700000001),
                                    peer("AAAAAAAAAAAAAAAAAAAA", "old name", "", 1600000000),
                                    peer("BBBBBBBBBBBBBBBBBBBB", "bee", "new pw", 1700000000),
                                    peer("DDDDDDDDDDDDDDDDDDDD", "dee")};
  auto r = c->ApplySync(merged, snapshot, 12, {{"BBBBBBBBBBBBBBBBBBBB", "db"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*r);
  auto peers = load(user_)->Peers();
  std::vector<std::string> got;
  for (const Peer& p : peers) got.push_back(p.ID.substr(0, 1) + ":" + p.Name + ":" + p.Password);
  EXPECT_EQ(got, (std::vector<std::string>{"A:renamed here:", "B:bee:new pw", "E:added here:", "F:from elsewhere:"}));
  EXPECT_EQ(peers[1].Modified, WallTime(std::chrono::seconds(1700000000)));  // the merged entry, time included
  EXPECT_EQ(c->SyncState().Version, 12);
  EXPECT_EQ(c->SyncState().Base, (std::map<std::string, std::string>{{"BBBBBBBBBBBBBBBBBBBB", "db"}}));
}

TEST_F(UserStateTest, AnUnchangedListStillStoresTheNewVersion) {
  auto c = load(user_);
  ASSERT_FALSE(c->SavePeer(peer("AAAAAAAAAAAAAAAAAAAA", "a")));
  auto now = c->Peers();
  auto r = c->ApplySync(now, now, 3, {{"AAAAAAAAAAAAAAAAAAAA", "d"}});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  auto again = load(user_);
  EXPECT_EQ(again->SyncState().Version, 3);
  EXPECT_EQ(again->SyncState().Base.at("AAAAAAAAAAAAAAAAAAAA"), "d");
  // Only a different Modified is a change too.
  auto touched = now;
  touched[0].Modified = WallTime(std::chrono::seconds(42));
  r = c->ApplySync(touched, now, 4, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

// A round stores its result only for the session it ran for: signed out (or in again) since,
// it stores nothing.
TEST_F(UserStateTest, ASyncResultForAnEndedSessionIsNotStored) {
  auto c = load(user_);
  ASSERT_FALSE(c->SetAccount({"me@example.com", "tok1", Bytes(32, 1)}));
  ASSERT_FALSE(c->SavePeer(peer("AAAAAAAAAAAAAAAAAAAA", "a")));
  const auto snapshot = c->Peers();
  const std::vector<Peer> merged = {peer("AAAAAAAAAAAAAAAAAAAA", "a"), peer("BBBBBBBBBBBBBBBBBBBB", "from elsewhere")};
  auto r = c->ApplySync(merged, snapshot, 2, {{"AAAAAAAAAAAAAAAAAAAA", "d"}}, std::string("tok1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*r);

  struct Case {
    const char* what;
    config::Account now;
  } cases[] = {
      {"signed out", {}},
      {"signed in again", {"me@example.com", "tok2", Bytes(32, 1)}},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(c->SetAccount(k.now)) << k.what;
    const std::string before = test::ReadFile(user_);
    r = c->ApplySync({peer("CCCCCCCCCCCCCCCCCCCC", "c")}, c->Peers(), 9, {{"CCCCCCCCCCCCCCCCCCCC", "d"}},
                     std::string("tok1"));
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_TRUE(r.error().Is(ErrAccountEnded)) << k.what;
    EXPECT_EQ(test::ReadFile(user_), before) << k.what;
    EXPECT_EQ(c->SyncState().Version, 0) << k.what;
    EXPECT_EQ(c->Peers().size(), 2u) << k.what;
  }
}

}  // namespace
}  // namespace qm::config
