#include "core/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/thread.h"
#include "config/paths.h"
#include "rtc/errors.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/no_threads.h"
#include "support/process.h"
#include "support/settings_file.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// Log lines of an App, for the checks that watch what it did.
struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  qm::Logf Func() {
    return qm::Logf([this](const std::string& l) {
      std::lock_guard<std::mutex> lk(m);
      lines.push_back(l);
    });
  }
  bool Has(const std::string& prefix) {
    std::lock_guard<std::mutex> lk(m);
    for (auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUILLOMAR_ROOT", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("QUILLOMAR_ROOT"); }

  // A per-user settings file that names only `broker` and allows remote access or not.
  std::string settings(const std::string& name, const std::string& broker, bool allowRemote) {
    std::string path = dir_ / name;
    EXPECT_EQ(test::WriteLocalSettings(path, broker), "");
    auto loaded = config::LoadScoped(path, false);
    EXPECT_TRUE(loaded.config) << loaded.error.Message();
    EXPECT_FALSE(loaded.config->SetAllowRemote(allowRemote));
    return path;
  }

  // An App on a fresh settings file that names only `broker`, with remote access off.
  std::unique_ptr<App> hostingApp(const test::Mosquitto& broker, Lines* log = nullptr) {
    AppOptions o;
    o.Path = settings("s.json", broker.TCPURL(), false);
    if (log) o.Logf = log->Func();
    auto app = App::NewWithOptions(o);
    EXPECT_TRUE(app.ok()) << app.error().Message();
    return app.ok() ? std::move(*app) : nullptr;
  }

  test::TempDir dir_;
};

// Whether the host is taking offers now: a refusal for hosting being off, or anything else.
bool hosting(App& app) {
  auto r = app.Host->handle({"v", "x", ""});
  return r.ok() || r.error().Message() != rendezvous::Reject("disabled").Message();
}

TEST(NoRoute, TextsByTheFirstThatApplies) {
  EXPECT_EQ((NoRouteError{true, true}).Text(),
            "the connection could not be made, directly or through the Quillomar relay \xE2\x80\x94 check that both "
            "computers are online");
  EXPECT_EQ((NoRouteError{false, true}).Text(),
            "these two networks do not allow a direct connection \xE2\x80\x94 sign in to a free Quillomar account "
            "(Settings, Account) to connect through the Quillomar relay");
  EXPECT_EQ((NoRouteError{false, false}).Text(), "could not establish a direct connection between the two networks");
}

TEST(NoRoute, OnlyTheTransportsNoRouteBecomesOne) {
  Error wrapped = Errorf("%w (timed out)", rtc::ErrNoRoute);
  Error e = connectFailure(wrapped, false, false);
  ASSERT_NE(e.As<NoRouteError>(), nullptr);
  EXPECT_EQ(e.Message(), "could not establish a direct connection between the two networks");
  EXPECT_TRUE(e.Is(rtc::ErrNoRoute));  // still recognisable underneath
  Error other = Error::New("wrong password");
  EXPECT_EQ(connectFailure(other, true, true), other);
}

TEST_F(AppTest, BuildingHostsOnlyWhenAllowedAndNotManaged) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  struct Case {
    bool allow, managed, hosts;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    Lines log;
    AppOptions o;
    o.Path = settings("case" + std::to_string(n++) + ".json", broker.TCPURL(), c.allow);
    o.ServiceManaged = c.managed;
    o.Logf = log.Func();
    auto app = App::NewWithOptions(o);
    ASSERT_TRUE(app.ok()) << app.error().Message();
    EXPECT_EQ((*app)->ID().size(), 20u);
    EXPECT_EQ((*app)->FormattedID(), identity::FormatID((*app)->ID()));
    bool hosted = test::Eventually([&] { return log.Has("host: accepting connections as "); }, c.hosts ? 10s : 1500ms);
    EXPECT_EQ(hosted, c.hosts) << c.allow << c.managed;
    (*app)->Close();
  }
}

TEST_F(AppTest, ANewSettingsFileThatCannotBeSavedFailsTheBuild) {
  // The settings folder is a link to nowhere: reading finds no file, so a fresh store is made,
  // and its first save cannot make the folder (also as root, where permissions never stop it).
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "settings").c_str()), 0);
  AppOptions o;
  o.Path = dir_ / "settings/config.json";
  auto app = App::NewWithOptions(o);
  ASSERT_FALSE(app.ok());
  EXPECT_NE(app.error().Message(), "");
}

// On a system out of threads building fails with the reason, as a failed settings file
// does, instead of ending the process.
TEST_F(AppTest, AHostingWorkerThatCannotStartFailsTheBuild) {
  AppOptions o;
  o.Path = settings("s.json", "tcp://127.0.0.1:1", true);
  test::ExpectInChild([&] {
    test::LeaveRoomForThreads();
    auto app = App::NewWithOptions(o);
    return !app.ok() && app.error().Is(ErrNoThread) &&
           app.error().Message().starts_with("cannot start the hosting worker: no thread could be started");
  });
}

TEST_F(AppTest, SetAllowRemoteStartsAndStopsTheHost) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  Lines log;
  auto app = hostingApp(broker, &log);
  ASSERT_TRUE(app);
  ASSERT_FALSE(app->SetAllowRemote(true));
  EXPECT_TRUE(app->Cfg->AllowRemote());
  EXPECT_TRUE(test::Eventually([&] { return log.Has("host: accepting connections as "); }));
  ASSERT_FALSE(app->SetAllowRemote(false));
  EXPECT_FALSE(app->Cfg->AllowRemote());
  // Stopped: an offer now is refused as not accepting.
  EXPECT_TRUE(test::Eventually([&] { return !hosting(*app); }));
}

TEST_F(AppTest, QuickSwitchingEndsInTheLastState) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  auto app = hostingApp(broker);
  ASSERT_TRUE(app);
  for (bool last : {false, true, false}) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(app->SetAllowRemote(true));
      ASSERT_FALSE(app->SetAllowRemote(false));
    }
    ASSERT_FALSE(app->SetAllowRemote(last));
    EXPECT_TRUE(test::Eventually([&] { return hosting(*app) == last; })) << last;
    std::this_thread::sleep_for(500ms);  // no start or stop is still on its way
    EXPECT_EQ(hosting(*app), last) << last;
  }
}

TEST_F(AppTest, NothingStartsAfterClose) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  Lines log;
  auto app = hostingApp(broker, &log);
  ASSERT_TRUE(app);
  app->Close();
  EXPECT_FALSE(app->SetAllowRemote(true));  // still saved
  EXPECT_TRUE(app->Cfg->AllowRemote());
  EXPECT_FALSE(test::Eventually([&] { return log.Has("host: accepting connections as "); }, 1000ms));
  EXPECT_FALSE(hosting(*app));
}

TEST_F(AppTest, RelayOnlyWithoutRelaysFailsBeforeAnyRendezvous) {
  AppOptions o;
  o.Path = settings("s.json", "tcp://127.0.0.1:1", false);
  auto app = App::NewWithOptions(o);
  ASSERT_TRUE(app.ok());
  (*app)->RelayOnly = true;
  auto start = std::chrono::steady_clock::now();
  auto s = (*app)->Connect(Context::Background().WithTimeout(30s), "ABCDEFGHJKMNPQRSTVWX", "password");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "no relay to test: sign in to a Quillomar account in the app first (Settings, Account)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // This build names no account service: nothing is available or signed in.
  AccountState a = (*app)->Account();
  EXPECT_FALSE(a.Available);
  EXPECT_FALSE(a.SignedIn);
}

TEST_F(AppTest, RTCConfigFollowsTheSettings) {
  std::string path = settings("s.json", "tcp://127.0.0.1:1", false);
  auto j = ParseOrderedJSON(test::ReadFile(path));
  (*j)["ice_servers"] = OrderedJson::array(
      {OrderedJson{{"urls", {"stun:10.200.0.1:3478"}}},
       OrderedJson{{"urls", {"turn:10.200.0.1:3478?transport=tcp"}}, {"username", "u"}, {"credential", "c"}}});
  test::WriteFile(path, DumpJSON(*j, 2));
  AppOptions o;
  o.Path = path;
  auto app = App::NewWithOptions(o);
  ASSERT_TRUE(app.ok()) << app.error().Message();
  rtc::Config c = (*app)->RTCConfig();
  ASSERT_EQ(c.ICEServers.size(), 2u);
  EXPECT_EQ(c.ICEServers[0].URLs, std::vector<std::string>{"stun:10.200.0.1:3478"});
  EXPECT_EQ(c.ICEServers[0].Credential, "");
  EXPECT_EQ(c.ICEServers[1].Username, "u");
  EXPECT_EQ(c.ICEServers[1].Credential, "c");
  EXPECT_FALSE(c.RelayOnly);
}

TEST_F(AppTest, TheBookIsThePerUserStoreWhenTheActiveFileIsTheMachineOne) {
  auto perUser = config::DefaultPath();
  ASSERT_TRUE(perUser.ok());
  {
    AppOptions o;
    o.Path = *perUser;
    auto app = App::NewWithOptions(o);
    ASSERT_TRUE(app.ok());
    EXPECT_EQ((*app)->Book(), (*app)->Cfg);
  }
  if (geteuid() != 0) GTEST_SKIP() << "the machine-wide settings need administrator rights";
  auto machine = config::MachinePath();
  ASSERT_TRUE(machine.ok());
  AppOptions o;
  o.Path = *machine;
  o.Machine = true;
  auto app = App::NewWithOptions(o);
  ASSERT_TRUE(app.ok()) << app.error().Message();
  auto book = (*app)->Book();
  ASSERT_NE(book, (*app)->Cfg);
  EXPECT_EQ(book->Path(), *perUser);
  ASSERT_FALSE(book->SavePeer({"Office", "ABCDEFGHJKMNPQRSTVWX", "", {}}));
  EXPECT_NE(test::ReadFile(*perUser).find("ABCDEFGHJKMNPQRSTVWX"), std::string::npos);
  EXPECT_EQ(test::ReadFile(*machine).find("ABCDEFGHJKMNPQRSTVWX"), std::string::npos);
}

}  // namespace
}  // namespace qm::core
