// The address-book sync of Apps with separate settings files and one account: rounds, write
// races, unreadable blobs, a changed account password, listing this computer, and the loop
// and watcher that keep several computers in step.
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "config/change.h"
#include "core/testing.h"
#include "support/no_threads.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// Device IDs of saved computers.
const std::string kX = "XXXXXXXXXXXXXXXXXXX1", kY = "YYYYYYYYYYYYYYYYYYY2", kZ = "ZZZZZZZZZZZZZZZZZZZ3",
                  kW = "WWWWWWWWWWWWWWWWWWW4";

const char* const kUnreadable = "vault: the saved computers kept with the account cannot be read with this key";
const std::string kSignInAgain =
    std::string(kUnreadable) + " \xE2\x80\x94 sign in again with the account's current password";

class SyncTest : public AccountAppTest {
 protected:
  static ::testing::AssertionResult round(App& app, bool* changed = nullptr) {
    auto r = app.SyncComputers(deadline());
    if (!r.ok()) return ::testing::AssertionFailure() << r.error().Message();
    if (changed) *changed = *r;
    return ::testing::AssertionSuccess();
  }
  static void save(App& app, const std::string& id, const std::string& name, const std::string& pw = "pw") {
    ASSERT_FALSE(app.Book()->SavePeer({name, id, pw, {}}));
  }
  // What the service keeps, opened with the key of `password`.
  std::vector<std::string> storedIDs(const std::string& password = kPassword) {
    auto key = vault::DeriveKey(email_, password);
    auto list = vault::Open(AsBytes(service_->VaultData(email_)), *key);
    std::vector<std::string> out;
    if (list.ok()) {
      for (const auto& e : *list) out.push_back(e.ID);
    }
    return out;
  }
  static std::set<std::string> idSet(App& app) {
    auto v = ids(app);
    return {v.begin(), v.end()};
  }
  static struct stat fileStat(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
  }
};

TEST_F(SyncTest, TheFirstRoundUploadsAndAQuietRoundOnlyReads) {
  auto app = newApp("a");
  ASSERT_TRUE(signIn(*app));
  save(*app, kX, "Office");
  save(*app, kY, "Den");
  bool changed = true;
  ASSERT_TRUE(round(*app, &changed));
  EXPECT_FALSE(changed);  // the list here stays as it was
  EXPECT_EQ(service_->VaultVersion(email_), 1);
  EXPECT_EQ(storedIDs(), (std::vector<std::string>{kX, kY}));
  config::SyncInfo state = app->Book()->SyncState();
  EXPECT_EQ(state.Version, 1);
  EXPECT_EQ(state.Base.size(), 2u);
  SyncStatus s = app->Sync();
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Err, "");
  EXPECT_TRUE(s.At);

  service_->ClearRequests();
  struct stat before = fileStat(app->Book()->Path());
  ASSERT_TRUE(round(*app, &changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(service_->Count("GET", "/v1/vault"), 1);
  EXPECT_EQ(service_->Count("PUT", "/v1/vault"), 0);
  struct stat after = fileStat(app->Book()->Path());
  EXPECT_EQ(after.st_ino, before.st_ino);  // every save renames a new file into place
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(SyncTest, RoundsCarryAddsRenamesAndRemovalsBothWays) {
  auto a = newApp("a"), b = newApp("b");
  ASSERT_TRUE(signIn(*a) && signIn(*b));
  save(*a, kX, "Office");
  save(*b, kY, "Den");
  ASSERT_TRUE(round(*a));
  bool changed = false;
  ASSERT_TRUE(round(*b, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(ids(*b), (std::vector<std::string>{kY, kX}));
  ASSERT_TRUE(round(*a, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(ids(*a), (std::vector<std::string>{kX, kY}));

  save(*b, kX, "Big office");           // renamed there
  ASSERT_FALSE(a->Book()->RemovePeer(kY));  // removed here
  ASSERT_TRUE(round(*b));
  ASSERT_TRUE(round(*a));
  ASSERT_TRUE(round(*b));
  for (App* app : {a.get(), b.get()}) {
    auto peers = app->Book()->Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].ID, kX);
    EXPECT_EQ(peers[0].Name, "Big office");
    EXPECT_EQ(peers[0].Password, "pw");
  }
}

TEST_F(SyncTest, ALostRaceIsRetriedAndFiveInARowFail) {
  auto app = newApp("a");
  ASSERT_TRUE(signIn(*app));
  save(*app, kX, "Office");
  test::FakeAccount::Fault lost{.status = 409,
                                .body = R"({"error":{"code":"vault_changed","message":"changed elsewhere"}})"};
  lost.times = 2;
  service_->SetFault("PUT", "/v1/vault", lost);
  ASSERT_TRUE(round(*app));
  EXPECT_EQ(service_->Count("GET", "/v1/vault"), 3);
  EXPECT_EQ(service_->Count("PUT", "/v1/vault"), 3);
  EXPECT_EQ(storedIDs(), std::vector<std::string>{kX});

  save(*app, kY, "Den");
  lost.times = 5;
  service_->SetFault("PUT", "/v1/vault", lost);
  auto r = app->SyncComputers(deadline());
  ASSERT_FALSE(r.ok());
  const char* text = "the saved computers kept changing on another computer; it will be tried again";
  EXPECT_EQ(r.error().Message(), text);
  EXPECT_EQ(app->Sync().Err, text);
  ASSERT_TRUE(round(*app));  // the faults are used up
  EXPECT_EQ(app->Sync().Err, "");
  EXPECT_EQ(storedIDs(), (std::vector<std::string>{kX, kY}));
}

TEST_F(SyncTest, AnUnreadableBlobIsReplacedOncePerSignIn) {
  test::LogLines log;
  auto app = newApp("a", &log);
  ASSERT_TRUE(signIn(*app));
  save(*app, kX, "Office");
  service_->SetVault(email_, "not a sealed address book");
  ASSERT_TRUE(round(*app));
  EXPECT_TRUE(log.Has(std::string("sync: ") + kUnreadable + "; replacing it with this computer's list")) << log.Text();
  EXPECT_EQ(service_->VaultVersion(email_), 2);
  EXPECT_EQ(storedIDs(), std::vector<std::string>{kX});

  // Written again by a computer with another key: this sign-in does not overwrite it again.
  service_->SetVault(email_, "sealed with another key");
  for (int i = 0; i < 2; ++i) {
    auto r = app->SyncComputers(deadline());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), kSignInAgain);
    EXPECT_EQ(app->Sync().Err, kSignInAgain);
    EXPECT_EQ(service_->VaultVersion(email_), 3);
    EXPECT_EQ(service_->Count("PUT", "/v1/vault"), 1);
  }
  EXPECT_EQ(ids(*app), std::vector<std::string>{kX});  // nothing is lost here

  // A new sign-in may replace it once more.
  ASSERT_TRUE(signIn(*app));
  ASSERT_TRUE(round(*app));
  EXPECT_EQ(service_->VaultVersion(email_), 4);
  EXPECT_EQ(storedIDs(), std::vector<std::string>{kX});
}

TEST_F(SyncTest, AChangedAccountPasswordLosesNobodysList) {
  for (bool endSessions : {false, true}) {
    SCOPED_TRACE(endSessions ? "the service ends the sessions" : "the sessions stay");
    service_->SetPassword(email_, kPassword, false);
    service_->SetVault(email_, "");
    auto a = newApp(endSessions ? "a2" : "a1"), b = newApp(endSessions ? "b2" : "b1");
    ASSERT_TRUE(signIn(*a) && signIn(*b));
    save(*a, kX, "Office");
    save(*b, kY, "Den");
    ASSERT_TRUE(round(*a) && round(*b) && round(*a));

    const std::string newPassword = "battery staple";
    service_->SetPassword(email_, newPassword, endSessions);
    save(*a, kZ, "Lab");
    ASSERT_TRUE(signIn(*a, newPassword));
    ASSERT_TRUE(round(*a));  // the first round of this sign-in replaces what it cannot read
    EXPECT_EQ(storedIDs(newPassword), (std::vector<std::string>{kX, kY, kZ}));

    // The other computer still has the old key: it neither reads nor overwrites the new book.
    save(*b, kW, "Garage");
    int puts = service_->Count("PUT", "/v1/vault");
    auto r = b->SyncComputers(deadline());
    ASSERT_FALSE(r.ok());
    if (endSessions) {
      EXPECT_FALSE(b->Account().SignedIn);
      EXPECT_EQ(b->Account().Ended, email_);
    } else {
      EXPECT_EQ(r.error().Message(), kSignInAgain);
    }
    EXPECT_EQ(service_->Count("PUT", "/v1/vault"), puts);
    EXPECT_EQ(idSet(*b), (std::set<std::string>{kX, kY, kW}));

    // Signed in with the new password, it merges its list into the new book.
    ASSERT_TRUE(signIn(*b, newPassword));
    ASSERT_TRUE(round(*b) && round(*a));
    std::set<std::string> all{kX, kY, kZ, kW};
    EXPECT_EQ(idSet(*a), all);
    EXPECT_EQ(idSet(*b), all);
    auto stored = storedIDs(newPassword);
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), all);
  }
}

TEST_F(SyncTest, AKeyThatCannotBeUsedAsksForASignIn) {
  auto app = newApp("a");
  ASSERT_FALSE(app->Book()->SetAccount({email_, "some-token", Bytes(5, 1)}));
  SyncStatus s = app->Sync();
  EXPECT_FALSE(s.On);
  EXPECT_TRUE(s.NeedsSignIn);
  EXPECT_FALSE(*app->SyncComputers(deadline()));
  EXPECT_EQ(service_->Requests().size(), 0u);
  Error e = app->ListThisComputer(deadline());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "sign in to a Quillomar account first");
  EXPECT_FALSE(app->ThisComputerListed());
}

TEST_F(SyncTest, ThisComputerKeepsANameGivenElsewhereAndFollowsItsPassword) {
  auto a = newApp("a"), b = newApp("b");
  ASSERT_TRUE(signIn(*a) && signIn(*b));
  std::string self = a->ID();
  a->ThisComputerChanged();  // not listed: nothing to do
  EXPECT_TRUE(ids(*a).empty());

  ASSERT_FALSE(a->ListThisComputer(deadline()));
  ASSERT_EQ(ids(*a), std::vector<std::string>{self});
  EXPECT_EQ(a->Book()->Peers()[0].Name, a->Cfg->DeviceName());
  EXPECT_EQ(a->Book()->Peers()[0].Password, a->Cfg->Password());
  ASSERT_TRUE(round(*a) && round(*b));
  save(*b, self, "Kitchen", a->Cfg->Password());  // renamed on the other computer
  ASSERT_TRUE(round(*b) && round(*a));

  ASSERT_FALSE(a->Cfg->Apply(config::Change{std::string("a-new-password"), std::nullopt}));
  a->ThisComputerChanged();
  ASSERT_FALSE(a->ListThisComputer(deadline()));
  auto peers = a->Book()->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Name, "Kitchen");
  EXPECT_EQ(peers[0].Password, "a-new-password");
  ASSERT_TRUE(round(*a) && round(*b));
  EXPECT_EQ(b->Book()->Peers()[0].Password, "a-new-password");

  ASSERT_FALSE(a->UnlistThisComputer());
  EXPECT_FALSE(a->ThisComputerListed());
}

// Counts the notifications of one App's sync.
struct Notes {
  std::atomic<int> n{0};
  std::function<void()> Func() {
    return [this] { ++n; };
  }
};

TEST_F(SyncTest, ThreeComputersStayInStepWithoutRestarting) {
  Notes na, nb, nc;  // before the Apps, whose sync tasks call them until the Apps close
  auto a = newApp("a"), b = newApp("b"), c = newApp("c");
  ASSERT_TRUE(signIn(*a) && signIn(*b) && signIn(*c));
  auto stopA = a->StartSync(na.Func()), stopB = b->StartSync(nb.Func()), stopC = c->StartSync(nc.Func());
  auto allHave = [&](std::set<std::string> want, std::initializer_list<App*> apps) {
    return test::Eventually(
        [&] {
          for (App* app : apps) {
            if (idSet(*app) != want) return false;
          }
          return true;
        },
        20s);
  };

  // A computer saved on one appears on the others through their long polls.
  save(*a, kX, "Office");
  a->SyncSoon();
  EXPECT_TRUE(allHave({kX}, {a.get(), b.get(), c.get()}));
  // The windows hear of it once the round that changed the list is over.
  EXPECT_TRUE(test::Eventually([&] { return nb.n.load() > 0 && nc.n.load() > 0; }));

  // Edits made at once on two computers are merged.
  save(*b, kY, "Den");
  save(*c, kZ, "Lab");
  b->SyncSoon();
  c->SyncSoon();
  EXPECT_TRUE(allHave({kX, kY, kZ}, {a.get(), b.get(), c.get()}));

  // Signed out, a computer neither sends nor receives.
  std::string cToken = c->Book()->Account().Token;
  ASSERT_FALSE(c->SignOut(deadline()));
  size_t after = service_->Requests().size();
  save(*a, kW, "Garage");
  a->SyncSoon();
  EXPECT_TRUE(allHave({kX, kY, kZ, kW}, {a.get(), b.get()}));
  save(*c, "CCCCCCCCCCCCCCCCCCC5", "Only here");
  c->SyncSoon();
  std::this_thread::sleep_for(2s);  // a kicked round would have run by now
  EXPECT_EQ(idSet(*c), (std::set<std::string>{kX, kY, kZ, "CCCCCCCCCCCCCCCCCCC5"}));
  auto seen = service_->Requests();
  for (size_t i = after; i < seen.size(); ++i) {
    auto auth = seen[i].headers.find("authorization");
    EXPECT_FALSE(auth != seen[i].headers.end() && auth->second == "Bearer " + cToken) << seen[i].path;
  }
  EXPECT_EQ(storedIDs().size(), 4u);

  stopC();
  stopC();  // only the first call acts
  stopB();
  a->Close();  // Close ends a's sync as well; its stop function stays harmless
  stopA();
}

TEST_F(SyncTest, TheWatcherBacksOffFromAServiceThatDoesNotHoldTheLongPoll) {
  struct Case {
    const char* what;
    int status;  // 200: answers at once with the version it was given
    int most;    // polls in the window
  } cases[] = {
      {"no long poll (404)", 404, 0},
      {"answers at once", 200, 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto app = newApp("case" + std::to_string(n++));
    ASSERT_TRUE(signIn(*app));
    ASSERT_TRUE(round(*app));
    int64_t version = app->Book()->SyncState().Version;
    ASSERT_NE(version, 0);
    test::FakeAccount::Fault f{.status = c.status};
    if (c.status == 200) f.body = "{\"version\":" + std::to_string(version) + "}";
    service_->SetFault("GET", "/v1/vault/wait", f);
    int gets = service_->Count("GET", "/v1/vault");
    auto stop = app->StartSync({});
    ASSERT_TRUE(test::Eventually([&] { return service_->Count("GET", "/v1/vault/wait") >= 1; })) << c.what;
    // The loop still runs its round.
    EXPECT_TRUE(test::Eventually([&] { return service_->Count("GET", "/v1/vault") > gets; })) << c.what;
    int polls = service_->Count("GET", "/v1/vault/wait");
    std::this_thread::sleep_for(3s);
    EXPECT_LE(service_->Count("GET", "/v1/vault/wait") - polls, c.most) << c.what;
    stop();
    service_->ClearFaults();
  }
}

// On a system out of threads the sync does not start and says why (in the log and where the
// windows show the sync's failures), whichever of its two tasks could not start; a loop that
// did start is stopped again, and nothing ends the process.
TEST_F(SyncTest, TasksThatCannotStartLeaveNoSyncAndSayWhy) {
  for (int room : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "room for " << room << " threads");
    test::ExpectInChild([this, room] {
      test::LogLines log;
      auto app = newApp("a", &log);
      if (!app || !signIn(*app)) return false;
      test::LeaveRoomForThreads(room);
      auto stop = app->StartSync({});
      stop();
      return app->Sync().Err.starts_with("cannot start syncing: no thread could be started") &&
             log.HasPrefix("sync: cannot start: no thread could be started");
    });
  }
}

// Signing out is serialised with the rounds: a round under way when the account ends (here
// waiting on its fetch) stores nothing afterwards. Merged against the sync state the sign-out
// reset, it would bring back a computer deleted here, password and all.
TEST_F(SyncTest, ARoundThatASignOutOvertakesStoresNothing) {
  auto app = newApp("a");
  ASSERT_TRUE(signIn(*app));
  save(*app, kX, "Office", "x-password");
  save(*app, kY, "Den");
  ASSERT_TRUE(round(*app));
  ASSERT_FALSE(app->Book()->RemovePeer(kX));
  service_->ClearRequests();
  service_->SetFault("GET", "/v1/vault", {.delay = 1500ms, .times = 1});
  std::thread during([&] { (void)app->SyncComputers(deadline()); });
  ASSERT_TRUE(test::Eventually([&] { return service_->Count("GET", "/v1/vault") == 1; }));
  ASSERT_FALSE(app->SignOut(deadline()));
  during.join();

  EXPECT_EQ(ids(*app), std::vector<std::string>{kY});
  for (const auto& store : {app->Book(), config::LoadScoped(app->Book()->Path(), false).config}) {
    ASSERT_TRUE(store);
    EXPECT_EQ(store->SyncState().Version, 0);
    EXPECT_TRUE(store->SyncState().Base.empty());
    EXPECT_EQ(store->Peers().size(), 1u);
  }
  // The logout was the old session's last request.
  auto seen = service_->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/v1/logout");
}

// The caller's deadline bounds a sign-out, also while a round of the session is stuck on a
// slow request (here a fetch that the service holds for 30 s).
TEST_F(SyncTest, SignOutKeepsToItsDeadlineWhileARoundIsStuck) {
  auto app = newApp("a");
  ASSERT_TRUE(signIn(*app));
  ASSERT_FALSE(app->ListThisComputer(deadline()));  // listed: the sign-out runs a round of its own
  ASSERT_TRUE(round(*app));
  service_->ClearRequests();
  service_->SetFault("GET", "/v1/vault", {.delay = 30s, .times = 1});
  std::thread stuck([&] { (void)app->SyncComputers(deadline(60s)); });
  ASSERT_TRUE(test::Eventually([&] { return service_->Count("GET", "/v1/vault") == 1; }));

  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(app->SignOut(deadline(2s)));
  auto took = std::chrono::steady_clock::now() - started;
  stuck.join();
  EXPECT_LT(took, 15s);  // far from the 30 s the stuck request would have held it
  EXPECT_FALSE(app->Account().SignedIn);
  EXPECT_EQ(ids(*app), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::core
