#include "config/config.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/buildinfo.h"
#include "base/format.h"
#include "base/syserror.h"
#include "config/change.h"
#include "config/secret.h"
#include "config/testing.h"
#include "platform/system/dataprotect.h"
#include "support/testuser.h"

namespace qm::config {
namespace {

using ConfigTest = SettingsTest;
namespace fs = std::filesystem;

std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

mode_t modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inodeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A settings file with the given extra keys after the required ones; secrets of user scope.
std::string fileWith(const std::string& key, const std::string& password, const std::string& extra = "") {
  return "{\"version\": 1, \"private_key\": \"" + key + "\", \"password\": \"" + password +
         "\", \"allow_remote\": false, \"allow_input\": true, \"device_name\": \"pc\"" + extra + "}";
}

std::string keyText() {
  auto id = identity::Generate();
  return "plain:" + Base64Encode(id->Private);
}

TEST_F(ConfigTest, AMissingFileIsCreatedWithOnlyTheBaseKeys) {
  auto c = load(user_);
  ASSERT_TRUE(c);
  EXPECT_EQ(user_, root_.path() + "/home/" + platform::CurrentUser()->name + "/.config/quillomar/config.json");
  EXPECT_EQ(modeOf(user_), 0600u);
  EXPECT_EQ(modeOf(fs::path(user_).parent_path()), 0700u);
  EXPECT_EQ(masked(read(user_)), "{\n"
                                 "  \"version\": 1,\n"
                                 "  \"private_key\": \"SECRET\",\n"
                                 "  \"password\": \"SECRET\",\n"
                                 "  \"allow_remote\": false,\n"
                                 "  \"allow_input\": true,\n"
                                 "  \"device_name\": \"" + hostName() + "\",\n"
                                 "  \"peers\": null\n"
                                 "}");
  EXPECT_EQ(c->Password().size(), identity::kPasswordLength);
  EXPECT_FALSE(c->AllowRemote());
  EXPECT_TRUE(c->AllowInput());
  EXPECT_FALSE(c->Machine());
  EXPECT_EQ(c->Path(), user_);

  // Opened again, it is the same computer with the same password.
  auto again = load(user_);
  EXPECT_EQ(again->Identity().ID(), c->Identity().ID());
  EXPECT_EQ(again->Password(), c->Password());
}

TEST_F(ConfigTest, TheMachineWideFileIsReadableByEveryone) {
  auto c = load(machine_, true);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Machine());
  EXPECT_EQ(modeOf(machine_), 0644u);
  EXPECT_EQ(modeOf(fs::path(machine_).parent_path()), 0755u);
  std::string text = read(machine_);
  EXPECT_NE(text.find("\"private_key\": \"dpapim:"), std::string::npos) << text;
  EXPECT_NE(text.find("\"password\": \"dpapim:"), std::string::npos) << text;
}

TEST_F(ConfigTest, AFullFileSurvivesLoadingAndSaving) {
  auto id = identity::Generate();
  const std::string original = "{\n"
      "  \"version\": 1,\n"
      "  \"private_key\": \"" + sealed(AsText(id->Private)) + "\",\n"
      "  \"password\": \"" + sealed("access-pw") + "\",\n"
      "  \"allow_remote\": true,\n"
      "  \"allow_input\": false,\n"
      "  \"device_name\": \"Lab \\u003c1\\u003e \\u0026 more\",\n"
      "  \"peers\": [\n"
      "    {\n"
      "      \"name\": \"Desk\",\n"
      "      \"id\": \"ABCDEFGHJKMNPQRSTVWX\",\n"
      "      \"password\": \"" + sealed("peer-pw") + "\",\n"
      "      \"modified\": 1700000000\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"Old\",\n"
      "      \"id\": \"0123456789ABCDEFGHJK\"\n"
      "    }\n"
      "  ],\n"
      "  \"brokers\": [\n"
      "    \"ssl://mine.example:8883\"\n"
      "  ],\n"
      "  \"ice_servers\": [\n"
      "    {\n"
      "      \"urls\": [\n"
      "        \"turn:t.example:3478\"\n"
      "      ],\n"
      "      \"username\": \"u\",\n"
      "      \"credential\": \"c\"\n"
      "    }\n"
      "  ],\n"
      "  \"theme\": \"dark\",\n"
      "  \"account\": {\n"
      "    \"email\": \"a@example.com\",\n"
      "    \"token\": \"" + sealed("tok") + "\",\n"
      "    \"vault_key\": \"" + sealed("0123456789abcdef0123456789abcdef") + "\"\n"
      "  },\n"
      "  \"hide_account_prompt\": true,\n"
      "  \"sync\": {\n"
      "    \"version\": 7,\n"
      "    \"base\": {\n"
      "      \"0123456789ABCDEFGHJK\": \"d0\",\n"
      "      \"ABCDEFGHJKMNPQRSTVWX\": \"d1\"\n"
      "    }\n"
      "  }\n"
      "}";
  write(user_, original);
  auto c = load(user_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Identity().ID(), id->ID());
  EXPECT_EQ(c->Password(), "access-pw");
  EXPECT_TRUE(c->AllowRemote());
  EXPECT_FALSE(c->AllowInput());
  EXPECT_EQ(c->DeviceName(), "Lab <1> & more");
  EXPECT_EQ(c->Brokers(), std::vector<std::string>{"ssl://mine.example:8883"});
  EXPECT_EQ(c->ICEServers(), (std::vector<ICEServer>{{{"turn:t.example:3478"}, "u", "c"}}));
  auto peers = c->Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], (Peer{"Desk", "ABCDEFGHJKMNPQRSTVWX", "peer-pw", WallTime(std::chrono::seconds(1700000000))}));
  EXPECT_EQ(peers[1], (Peer{"Old", "0123456789ABCDEFGHJK", "", WallTime{}}));
  EXPECT_EQ(c->Theme(), "dark");
  EXPECT_EQ(c->Account().Token, "tok");
  EXPECT_TRUE(c->AccountPromptHidden());
  EXPECT_EQ(c->SyncState().Version, 7);

  ASSERT_FALSE(c->SetAllowRemote(true));  // a save of the same values
  std::string saved = read(user_);
  EXPECT_EQ(masked(saved), masked(original));
  EXPECT_NE(saved, original);  // every secret was sealed afresh
  auto again = load(user_);
  EXPECT_EQ(again->Peers(), peers);
  EXPECT_EQ(again->Account().VaultKey, Bytes(AsBytes("0123456789abcdef0123456789abcdef").begin(),
                                             AsBytes("0123456789abcdef0123456789abcdef").end()));
}

TEST_F(ConfigTest, TheListsOfEarlierVersionsMeanTheDefaults) {
  auto quoted = [](auto list) {
    std::string out;
    for (auto s : list) out += (out.empty() ? "\"" : ", \"") + std::string(s) + "\"";
    return out;
  };
  const std::string legacy = quoted(build::kLegacyBrokers);
  const std::string reordered = quoted(std::vector<std::string_view>{build::kLegacyBrokers[1], build::kLegacyBrokers[0],
                                                                     build::kLegacyBrokers[2]});
  const std::string stun = quoted(build::kLegacySTUN);
  struct Case {
    const char* what;
    std::string extra;
    bool brokersKept;
    bool iceKept;
  };
  const Case cases[] = {
      {"legacy lists", ", \"brokers\": [" + legacy + "], \"ice_servers\": [{\"urls\": [" + stun + "]}]", false, false},
      {"brokers in another order", ", \"brokers\": [" + reordered + "]", true, false},
      {"legacy STUN with a user name", ", \"ice_servers\": [{\"urls\": [" + stun + "], \"username\": \"x\"}]", false,
       true},
      {"legacy STUN twice", ", \"ice_servers\": [{\"urls\": [" + stun + "]}, {\"urls\": [" + stun + "]}]", false, true},
      {"empty lists", ", \"brokers\": [], \"ice_servers\": []", false, false},
  };
  for (const Case& c : cases) {
    write(user_, fileWith(keyText(), "plain:" + Base64Encode(AsBytes("password1")), c.extra));
    auto cfg = load(user_);
    ASSERT_TRUE(cfg) << c.what;
    ASSERT_FALSE(cfg->SetAllowRemote(false));
    std::string text = read(user_);
    EXPECT_EQ(text.find("\"brokers\"") != std::string::npos, c.brokersKept) << c.what << "\n" << text;
    EXPECT_EQ(text.find("\"ice_servers\"") != std::string::npos, c.iceKept) << c.what << "\n" << text;
    if (!c.brokersKept) {
      EXPECT_EQ(cfg->Brokers(), DefaultBrokers()) << c.what;
    }
    if (!c.iceKept) {
      EXPECT_EQ(cfg->ICEServers(), DefaultICEServers()) << c.what;
    }
  }
}

TEST_F(ConfigTest, TheDefaultsPutTheOperatorFirst) {
  std::vector<std::string> brokers(build::kLegacyBrokers.begin(), build::kLegacyBrokers.end());
  std::vector<std::string> stun(build::kLegacySTUN.begin(), build::kLegacySTUN.end());
  if (!build::kOperatorHost.empty()) {
    brokers.insert(brokers.begin(), "wss://" + std::string(build::kOperatorHost) + "/mqtt");
    stun.insert(stun.begin(), "stun:" + std::string(build::kOperatorHost) + ":3478");
  }
  EXPECT_EQ(DefaultBrokers(), brokers);
  EXPECT_EQ(DefaultICEServers(), (std::vector<ICEServer>{{stun, "", ""}}));
  EXPECT_EQ(brokers.size(), build::kOperatorHost.empty() ? 3u : 4u);
}

TEST_F(ConfigTest, FilesThatCannotBeOpenedGiveTheirReasons) {
  const std::string pw = "plain:" + Base64Encode(AsBytes("password1"));
  // A file whose key was sealed with a machine key that is no longer this computer's.
  auto sealedElsewhere = [&] {
    auto key = protect(identity::Generate()->Private, true);
    EXPECT_TRUE(key.ok());
    EXPECT_EQ(unlink(platform::MachineKeyPath()->c_str()), 0);
    EXPECT_TRUE(platform::ProtectData(AsBytes("a key of its own"), platform::DataScope::Machine).ok());
    return fileWith(key.value_or(""), pw);
  };
  // What the failure carries for the words a person reads: a damaged file with where its
  // reading stopped (line 0: not known), or secrets that cannot be unlocked here.
  enum class Kind { Other, Damaged, Locked };
  struct Case {
    const char* what;
    std::string text;
    std::string want;
    Kind kind;
    int line = 0;
  };
  const Case cases[] = {
      {"broken JSON", "{\n  \"version\": 1,\n  oops", "config file " + user_ + " is damaged: parse error", Kind::Damaged, 3},
      {"an empty file", "", "config file " + user_ + " is damaged: ", Kind::Damaged, 1},
      {"not an object", "[1, 2]", "config file " + user_ + " is damaged: json: the settings are not an object",
       Kind::Damaged, 0},
      {"no key", "{\"password\": \"" + pw + "\"}", "identity: private key must be 32 bytes", Kind::Other},
      {"a short key", fileWith("plain:" + Base64Encode(Bytes(31, 7)), pw), "identity: private key must be 32 bytes",
       Kind::Other},
      {"an unknown key encoding", fileWith("dpapix:AAAA", pw),
       "cannot unlock the device key in " + user_ + ": config: unknown secret encoding", Kind::Damaged},
      {"a damaged key blob", fileWith("dpapi:" + Base64Encode(Bytes(60, 1)), pw),
       "cannot unlock the device key in " + user_ + ": data protection: the data is invalid", Kind::Damaged},
      {"an unknown password encoding", fileWith(keyText(), "secret"),
       "cannot unlock the access password: config: unknown secret encoding", Kind::Damaged},
      {"a key sealed on another computer", sealedElsewhere(),
       "cannot unlock the device key in " + user_ + ": data protection: key not valid", Kind::Locked},
  };
  for (const Case& c : cases) {
    write(user_, c.text);
    Loaded l = LoadScoped(user_, false);
    EXPECT_FALSE(l.config) << c.what;
    ASSERT_TRUE(l.error) << c.what;
    EXPECT_TRUE(l.error.Message().starts_with(c.want)) << c.what << ": " << l.error.Message();
    EXPECT_EQ(read(user_), c.text) << c.what;  // nothing is repaired behind the user's back
    const DamagedFile* d = l.error.As<DamagedFile>();
    const LockedSecrets* locked = l.error.As<LockedSecrets>();
    EXPECT_EQ(d != nullptr, c.kind == Kind::Damaged) << c.what;
    EXPECT_EQ(locked != nullptr, c.kind == Kind::Locked) << c.what;
    if (locked) EXPECT_EQ(locked->Path, user_) << c.what;
    if (d) {
      EXPECT_EQ(d->Path, user_) << c.what;
      EXPECT_EQ(d->Line, c.line) << c.what;
      // The position is the one the message names.
      if (c.line > 0) {
        EXPECT_GT(d->Column, 0) << c.what;
        EXPECT_NE(l.error.Message().find(Format("at line %d, column %d", d->Line, d->Column)), std::string::npos)
            << c.what << ": " << l.error.Message();
      }
    }
  }
  // Other read failures come as they are.
  fs::remove(user_);
  fs::create_directory(user_);
  Loaded l = LoadScoped(user_, false);
  EXPECT_FALSE(l.config);
  EXPECT_EQ(ErrnoOf(l.error), EISDIR) << l.error.Message();
}

TEST_F(ConfigTest, AFirstSaveThatFailsStillGivesTheStore) {
  Loaded l;
  {
    FileSizeLimit limit(64);
    l = LoadScoped(user_, false);
  }
  ASSERT_TRUE(l.config);
  EXPECT_EQ(ErrnoOf(l.error), EFBIG) << l.error.Message();
  EXPECT_EQ(l.config->Password().size(), identity::kPasswordLength);
  EXPECT_FALSE(fs::exists(user_));
  // A path that cannot even be looked at gives no store.
  write(root_ / "blocker", "not a folder");
  l = LoadScoped(root_ / "blocker/quillomar/config.json", false);
  EXPECT_FALSE(l.config);
  EXPECT_EQ(ErrnoOf(l.error), ENOTDIR) << l.error.Message();
}

TEST_F(ConfigTest, AnEmptyPasswordIsReplacedAndKept) {
  write(user_, fileWith(keyText(), ""));
  auto a = load(user_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Password().size(), identity::kPasswordLength);
  // A second process on the same file must show and accept the same password.
  auto b = load(user_);
  EXPECT_EQ(b->Password(), a->Password());
}

TEST_F(ConfigTest, UnreadableSecondarySecretsLoadAsEmpty) {
  write(user_, fileWith(keyText(), "plain:" + Base64Encode(AsBytes("password1")),
                        ", \"peers\": [{\"name\": \"A\", \"id\": \"ABCDEFGHJKMNPQRSTVWX\", \"password\": \"bogus\"}],"
                        " \"account\": {\"email\": \"a@b\", \"token\": \"bogus\"}"));
  auto c = load(user_);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Peers().size(), 1u);
  EXPECT_EQ(c->Peers()[0].Password, "");
  EXPECT_FALSE(c->Account().SignedIn());
  EXPECT_EQ(c->Account().Email, "");
}

TEST_F(ConfigTest, AComputerWithoutAHostNameIsCalledComputer) {
  // The device name from a file with an empty name, in a process whose host name is empty.
  write(user_, "{\"private_key\": \"" + keyText() + "\", \"password\": \"plain:cGFzc3dvcmQx\"}");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("", 0) != 0) _exit(77);
    Loaded l = LoadScoped(user_, false);
    _exit(l.config && l.config->DeviceName() == "Computer" ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot make a host-name namespace here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(load(user_)->DeviceName(), hostName());
}

TEST_F(ConfigTest, SavingAComputerFollowsTheModificationRules) {
  write(user_, fileWith(keyText(), "plain:cGFzc3dvcmQx",
                        ", \"peers\": [{\"name\": \"Desk\", \"id\": \"AAAAAAAAAAAAAAAAAAAA\", \"password\": \"" +
                            sealed("pw1") + "\", \"modified\": 1000}]"));
  auto c = load(user_);
  ASSERT_TRUE(c);
  const WallTime old(std::chrono::seconds(1000));
  auto modified = [&] { return c->Peers()[0].Modified; };
  auto inRange = [](WallTime t, WallTime lo) {
    return t >= lo && t <= std::chrono::system_clock::now() && t == std::chrono::floor<std::chrono::seconds>(t);
  };

  // The caller's time is ignored; nothing changed, so the stored time stays.
  ASSERT_FALSE(c->SavePeer({"Desk", "AAAAAAAAAAAAAAAAAAAA", "pw1", WallTime(std::chrono::seconds(5))}));
  EXPECT_EQ(modified(), old);
  // An empty name keeps the stored one.
  ASSERT_FALSE(c->SavePeer({"", "AAAAAAAAAAAAAAAAAAAA", "pw1", {}}));
  EXPECT_EQ(c->Peers()[0].Name, "Desk");
  EXPECT_EQ(modified(), old);
  // A new password is a change, at the current whole second.
  WallTime before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_FALSE(c->SavePeer({"", "AAAAAAAAAAAAAAAAAAAA", "pw2", {}}));
  EXPECT_TRUE(inRange(modified(), before));
  EXPECT_EQ(c->Peers()[0].Password, "pw2");
  // An empty password clears the stored one.
  ASSERT_FALSE(c->SavePeer({"Desk", "AAAAAAAAAAAAAAAAAAAA", "", {}}));
  EXPECT_EQ(c->Peers()[0].Password, "");
  // A new ID is appended, an empty name kept empty.
  ASSERT_FALSE(c->SavePeer({"", "BBBBBBBBBBBBBBBBBBBB", "x", {}}));
  auto peers = load(user_)->Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1].ID, "BBBBBBBBBBBBBBBBBBBB");
  EXPECT_EQ(peers[1].Name, "");
  EXPECT_TRUE(inRange(peers[1].Modified, before));
  EXPECT_EQ(read(user_).find("\"password\": \"\""), std::string::npos);  // empty passwords are left out
}

TEST_F(ConfigTest, RemovingTakesTheFirstMatchOnly) {
  auto c = load(user_);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->SavePeer({"three", "CCCCCCCCCCCCCCCCCCCC", "", {}}));
  ASSERT_FALSE(c->SavePeer({"one", "DDDDDDDDDDDDDDDDDDDD", "", {}}));
  ASSERT_FALSE(c->SavePeer({"again", "EEEEEEEEEEEEEEEEEEEE", "", {}}));
  // SavePeer never makes two entries with one ID; another program may have.
  std::string dup = read(user_);
  dup.replace(dup.find("EEEEEEEEEEEEEEEEEEEE"), 20, "DDDDDDDDDDDDDDDDDDDD");
  write(user_, dup);

  ino_t before = inodeOf(user_);
  ASSERT_FALSE(c->RemovePeer("ZZZZZZZZZZZZZZZZZZZZ"));
  EXPECT_EQ(inodeOf(user_), before);  // nothing was saved
  ASSERT_FALSE(c->RemovePeer("DDDDDDDDDDDDDDDDDDDD"));
  auto peers = load(user_)->Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].ID, "CCCCCCCCCCCCCCCCCCCC");
  EXPECT_EQ(peers[1].Name, "again");
  EXPECT_EQ(peers[1].ID, "DDDDDDDDDDDDDDDDDDDD");
}

TEST_F(ConfigTest, ASecondStoreSeesTheFirstOnesSaves) {
  auto a = load(user_);
  auto b = load(user_);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->SavePeer({"aaaa", "AAAAAAAAAAAAAAAAAAAA", "", {}}));
  ASSERT_EQ(b->Peers().size(), 1u);
  // b writes on top of what a saved instead of losing it.
  ASSERT_FALSE(b->SavePeer({"bbbb", "BBBBBBBBBBBBBBBBBBBB", "", {}}));
  EXPECT_EQ(a->Peers().size(), 2u);
  // The password is not taken over by the re-read; only Reload does that.
  ASSERT_FALSE(a->Apply(Change{std::string("a new password"), std::nullopt}));
  b->Peers();
  EXPECT_NE(b->Password(), "a new password");
  ASSERT_FALSE(b->Reload());
  EXPECT_EQ(b->Password(), "a new password");
}

TEST_F(ConfigTest, ConcurrentSettersOfOneStoreLoseNothing) {
  auto c = load(user_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string id = std::string(19, static_cast<char>('A' + t)) + static_cast<char>('0' + i);
        EXPECT_FALSE(c->SavePeer({"p", id, "pw", {}}));
        EXPECT_EQ(c->Password().size(), identity::kPasswordLength);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load(user_)->Peers().size(), 40u);
}

TEST_F(ConfigTest, ASaveOfTheSameSizeAndTimeIsStillNoticed) {
  auto a = load(user_);
  auto b = load(user_);
  ASSERT_FALSE(a->SavePeer({"aaaa", "AAAAAAAAAAAAAAAAAAAA", "", {}}));
  ASSERT_EQ(b->Peers().size(), 1u);
  struct stat st{};
  ASSERT_EQ(stat(user_.c_str(), &st), 0);
  // Same length, and the mod time put back: only the file's identity tells the change.
  ASSERT_FALSE(a->SavePeer({"zzzz", "AAAAAAAAAAAAAAAAAAAA", "", {}}));
  struct stat now{};
  ASSERT_EQ(stat(user_.c_str(), &now), 0);
  ASSERT_EQ(now.st_size, st.st_size);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, user_.c_str(), times, 0), 0);
  EXPECT_EQ(b->Peers()[0].Name, "zzzz");
}

TEST_F(ConfigTest, AFailedSaveKeepsTheOldFile) {
  auto c = load(user_);
  ASSERT_FALSE(c->SavePeer({"kept", "AAAAAAAAAAAAAAAAAAAA", "pw", {}}));
  const std::string before = read(user_);
  {
    FileSizeLimit limit(64);
    Error e = c->SetAllowRemote(true);
    EXPECT_EQ(ErrnoOf(e), EFBIG) << e.Message();
    EXPECT_FALSE(c->AllowRemote());  // the old value is back
    e = c->SavePeer({"new", "BBBBBBBBBBBBBBBBBBBB", "", {}});
    EXPECT_EQ(ErrnoOf(e), EFBIG) << e.Message();
    e = c->RemovePeer("AAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(ErrnoOf(e), EFBIG) << e.Message();
  }
  EXPECT_EQ(read(user_), before);
  // The saved-computer list keeps its changes in memory.
  auto peers = c->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Name, "new");
  for (const auto& e : fs::directory_iterator(fs::path(user_).parent_path())) {
    EXPECT_EQ(e.path().filename(), "config.json");  // no temporary file left
  }
}

TEST_F(ConfigTest, ACopyForTheWholeComputerLeavesOutTheUsersThings) {
  auto c = load(user_);
  ASSERT_FALSE(c->SavePeer({"Desk", "AAAAAAAAAAAAAAAAAAAA", "pw", {}}));
  ASSERT_FALSE(c->SetTheme("dark"));
  ASSERT_FALSE(c->SetAccount({"a@b", "tok", {}}));
  ASSERT_FALSE(c->HideAccountPrompt());
  ASSERT_FALSE(c->ApplySync(c->Peers(), c->Peers(), 3, {{"AAAAAAAAAAAAAAAAAAAA", "d"}}).error());
  ASSERT_FALSE(c->SetAllowRemote(true));

  ASSERT_FALSE(c->SaveAs(machine_, true));
  std::string text = read(machine_);
  EXPECT_EQ(masked(text), "{\n"
                          "  \"version\": 1,\n"
                          "  \"private_key\": \"SECRET\",\n"
                          "  \"password\": \"SECRET\",\n"
                          "  \"allow_remote\": true,\n"
                          "  \"allow_input\": true,\n"
                          "  \"device_name\": \"" + c->DeviceName() + "\",\n"
                          "  \"peers\": null\n"
                          "}");
  EXPECT_EQ(text.find("\"dpapi:"), std::string::npos);  // machine scope only
  EXPECT_EQ(modeOf(machine_), 0644u);
  auto m = load(machine_, true);
  EXPECT_EQ(m->Identity().ID(), c->Identity().ID());
  EXPECT_EQ(m->Password(), c->Password());

  // A per-user copy takes everything; the store itself stays on its own file.
  std::string other = root_ / "copy/config.json";
  ASSERT_FALSE(c->SaveAs(other, false));
  EXPECT_EQ(masked(read(other)), masked(read(user_)));
  EXPECT_EQ(c->Path(), user_);
  EXPECT_FALSE(c->Machine());
}

// Work as a standard user: the machine-wide file is root's, and refusals must read as such.
TEST_F(ConfigTest, AStandardUserCannotSaveTheMachineWideFile) {
  std::string why;
  auto other = test::EnsureTestUser(&why);
  if (!other) GTEST_SKIP() << why;
  test::MakeUserHome(root_.path(), *other);
  auto m = load(machine_, true);
  ASSERT_TRUE(m);
  const std::string before = read(machine_);
  const std::string password = m->Password();

  int rc = test::RunAsUser(*other, [&]() -> int {
    Loaded l = LoadScoped(machine_, true);
    if (!l.config || l.error) return 1;
    if (l.config->Password() != password) return 2;
    Error e = l.config->Apply(Change{std::string("another password"), false});
    if (!IsPermissionError(e)) return 3;
    if (l.config->Password() != password || !l.config->AllowInput()) return 4;
    e = l.config->SetAllowRemote(true);
    if (!IsPermissionError(e) || l.config->AllowRemote()) return 5;
    // A saved computer that cannot be written stays in the list in memory.
    e = l.config->SavePeer({"x", "AAAAAAAAAAAAAAAAAAAA", "", {}});
    if (!IsPermissionError(e) || l.config->Peers().size() != 1) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read(machine_), before);
}

}  // namespace
}  // namespace qm::config
