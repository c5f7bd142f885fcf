// The account half of the App against a real (fake) account service: signing in and out,
// the account state, ended sessions, and the relay servers added to connections.
#include <thread>

#include "config/testing.h"
#include "core/testing.h"
#include "support/coturn.h"
#include "support/host_desk.h"
#include "support/mosquitto.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

const char* const kSomeHost = "ABCDEFGHJKMNPQRSTVWX";

class AppAccountTest : public AccountAppTest {
 protected:
  // A connect attempt that cannot succeed (no broker), only for what it asks the service.
  static void tryConnect(App& app) { (void)app.Connect(deadline(300ms), kSomeHost, "password"); }
};

TEST_F(AppAccountTest, SignInKeepsTheServicesEmailTokenAndTheDerivedKey) {
  auto app = newApp("a");
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->AccountAvailable());
  AccountState before = app->Account();
  EXPECT_TRUE(before.Available);
  EXPECT_FALSE(before.SignedIn);

  std::string typed = "  " + email_;
  typed[2] = static_cast<char>(std::toupper(typed[2]));
  ASSERT_FALSE(app->SignIn(deadline(), typed, kPassword));
  AccountState s = app->Account();
  EXPECT_TRUE(s.SignedIn);
  EXPECT_EQ(s.Email, email_);  // as the service returned it
  config::Account stored = app->Book()->Account();
  auto key = vault::DeriveKey(email_, kPassword);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(stored.VaultKey, Bytes(key->begin(), key->end()));
  EXPECT_FALSE(stored.Token.empty());
  EXPECT_TRUE(app->Sync().On);
  // The session was checked once, with the user agent of this version.
  auto seen = service_->Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/me");
  EXPECT_EQ(seen[1].headers.at("user-agent"), "Quillomar/1.2.3");

  // A wrong password gives the service's message and leaves the stored account as it was.
  Error wrong = app->SignIn(deadline(), email_, "not it");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.Message(), "the e-mail address or the password is wrong");
  EXPECT_EQ(app->Book()->Account(), stored);
}

TEST_F(AppAccountTest, WithoutAnAccountServiceNothingIsAsked) {
  AppOptions o;
  o.Account = AppOptions::AccountService{};  // a build without an account service
  std::string path = root_ / "none.json";
  ASSERT_EQ(test::WriteLocalSettings(path, "tcp://127.0.0.1:1"), "");
  o.Path = path;
  auto app = App::NewWithOptions(o);
  ASSERT_TRUE(app.ok());
  EXPECT_FALSE((*app)->AccountAvailable());
  Error e = (*app)->SignIn(deadline(), email_, kPassword);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "this copy of Quillomar has no account service to sign in to");
  EXPECT_EQ((*app)->Account(), AccountState{});
  EXPECT_FALSE((*app)->Sync().On);
  EXPECT_FALSE((*app)->RefreshAccount(deadline()));
}

TEST_F(AppAccountTest, ASignInThatCannotBeSavedEndsTheNewSession) {
  auto app = newApp("a");
  ASSERT_TRUE(app);
  Error e;
  {
    config::FileSizeLimit limit(64);  // the settings file can no longer be written
    e = app->SignIn(deadline(), email_, kPassword);
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("signed in, but the sign-in could not be saved: ", 0), 0u) << e.Message();
  EXPECT_FALSE(app->Account().SignedIn);
  // The token the service gave was handed back.
  auto seen = service_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/logout");
  EXPECT_TRUE(seen[1].headers.count("authorization"));
}

TEST_F(AppAccountTest, AnEndedSessionIsForgottenAndTold) {
  struct Case {
    const char* what;
    std::function<Error(App&)> call;
    const char* text;  // of the call; null: not checked
  } cases[] = {
      {"refresh", [](App& a) { return a.RefreshAccount(deadline()); },
       "you have been signed out \xE2\x80\x94 sign in again"},
      {"relay for a connection", [](App& a) { tryConnect(a); return Error(); }, nullptr},
      {"sync round",
       [](App& a) {
         auto r = a.SyncComputers(deadline());
         return r.ok() ? Error() : r.error();
       },
       "you have been signed out \xE2\x80\x94 sign in again to keep your saved computers with your account"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto app = newApp("case" + std::to_string(n++));
    ASSERT_TRUE(signIn(*app));
    service_->EndSessions(email_);
    Error e = c.call(*app);
    if (c.text) {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(e.Message(), c.text) << c.what;
    }
    AccountState s = app->Account();
    EXPECT_FALSE(s.SignedIn) << c.what;
    EXPECT_EQ(s.Ended, email_) << c.what;
    EXPECT_FALSE(app->Book()->Account().SignedIn()) << c.what;
    // Signing in again clears what was told.
    ASSERT_TRUE(signIn(*app));
    EXPECT_EQ(app->Account().Ended, "") << c.what;
  }
}

TEST_F(AppAccountTest, RelaysAreAskedOnlyWhenSignedInAndKeptForTheHour) {
  auto app = newApp("a");
  ASSERT_TRUE(app);
  tryConnect(*app);
  EXPECT_EQ(service_->Count("GET", "/v1/relay"), 0);  // signed out: nothing is asked

  service_->SetRelay(R"({"ice_servers":[{"urls":["turn:127.0.0.1:1?transport=tcp"],"username":"u",
                          "credential":"c"},{"urls":[]}]})");
  ASSERT_TRUE(signIn(*app));
  tryConnect(*app);
  tryConnect(*app);
  EXPECT_EQ(service_->Count("GET", "/v1/relay"), 1);  // the second attempt reuses the first answer

  // Servers that expire within the hour are used once and asked for again.
  auto soon = std::chrono::system_clock::now() + 30min;
  std::time_t t = std::chrono::system_clock::to_time_t(soon);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  service_->SetRelay(std::string(R"({"ice_servers":[{"urls":["turn:127.0.0.1:1?transport=tcp"]}],"expires_at":")") + when +
                     "\"}");
  ASSERT_TRUE(signIn(*app));  // forgets the cache
  service_->ClearRequests();
  tryConnect(*app);
  tryConnect(*app);
  EXPECT_EQ(service_->Count("GET", "/v1/relay"), 2);

  // With relay servers a relay-only attempt goes ahead (and fails later for want of a broker).
  app->RelayOnly = true;
  auto r = app->Connect(deadline(300ms), kSomeHost, "password");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message(), "no relay to test: sign in to a Quillomar account in the app first (Settings, Account)");
}

TEST_F(AppAccountTest, AFailedRelayRequestIsLoggedAndNotKept) {
  test::LogLines log;
  auto app = newApp("a", &log);
  ASSERT_TRUE(signIn(*app));
  service_->SetFault("GET", "/v1/relay", {.status = 500});
  tryConnect(*app);
  tryConnect(*app);
  EXPECT_EQ(service_->Count("GET", "/v1/relay"), 2);
  EXPECT_EQ(log.Count("account: no relay for this connection: the Quillomar account service answered with an error (500)"),
            2)
      << log.Text();
  EXPECT_TRUE(app->Account().SignedIn);
  // Relay-only with no servers stops before any rendezvous.
  app->RelayOnly = true;
  auto r = app->Connect(deadline(5s), kSomeHost, "password");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no relay to test: sign in to a Quillomar account in the app first (Settings, Account)");
}

TEST_F(AppAccountTest, SignOutTakesThisComputerOffTheListAndEndsTheSession) {
  auto app = newApp("a");
  ASSERT_TRUE(signIn(*app));
  ASSERT_FALSE(app->Book()->SavePeer({"Office", kSomeHost, "pw", {}}));
  ASSERT_FALSE(app->ListThisComputer(deadline()));
  EXPECT_TRUE(app->ThisComputerListed());
  ASSERT_TRUE(app->SyncComputers(deadline()).ok());
  std::string token = app->Book()->Account().Token;
  auto key = *vault::DeriveKey(email_, kPassword);
  auto listed = vault::Open(AsBytes(service_->VaultData(email_)), key);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);

  ASSERT_FALSE(app->SignOut(deadline()));
  EXPECT_EQ(ids(*app), std::vector<std::string>{kSomeHost});
  auto after = vault::Open(AsBytes(service_->VaultData(email_)), key);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);  // the other computers no longer list this one
  EXPECT_EQ((*after)[0].ID, kSomeHost);
  EXPECT_FALSE(app->Account().SignedIn);
  EXPECT_EQ(app->Account().Ended, "");
  auto seen = service_->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/v1/logout");
  EXPECT_EQ(seen.back().headers.at("authorization"), "Bearer " + token);
  // Signed out, a round asks nothing.
  service_->ClearRequests();
  EXPECT_FALSE(*app->SyncComputers(deadline()));
  EXPECT_EQ(service_->Requests().size(), 0u);
}

// Relay servers belong to the session they were asked with: an answer that arrives after a
// sign-out and a new sign-in serves neither.
TEST_F(AppAccountTest, RelaysAskedForAnEndedSessionServeNoOther) {
  auto app = newApp("a");
  ASSERT_TRUE(signIn(*app));
  service_->SetFault("GET", "/v1/relay",
                     {.status = 200,
                      .body = R"({"ice_servers":[{"urls":["turn:127.0.0.1:1"],"username":"old","credential":"c"}]})",
                      .delay = 3s,
                      .times = 1});
  std::thread attempt([&] { (void)app->Connect(deadline(5s), kSomeHost, "password"); });
  ASSERT_TRUE(test::Eventually([&] { return service_->Count("GET", "/v1/relay") == 1; }));
  ASSERT_FALSE(app->SignOut(deadline()));
  ASSERT_TRUE(signIn(*app));
  attempt.join();  // its relay answer came after the new sign-in

  service_->ClearRequests();
  tryConnect(*app);
  EXPECT_EQ(service_->Count("GET", "/v1/relay"), 1);  // the new session asks for its own
}

TEST_F(AppAccountTest, ARelayOnlyConnectionGoesThroughTheAccountsRelay) {
  if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the veth test hosts of the test network namespace";
  // libnice sends through its host candidates' interfaces, so the relay sits on a veth address.
  test::Coturn turn("10.200.0.1");
  ASSERT_TRUE(turn.ok()) << turn.Log();
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  service_->SetRelay(std::string(R"({"ice_servers":[{"urls":[")") + turn.UDPURL() + R"("],"username":")" +
                     test::Coturn::kUser + R"(","credential":")" + test::Coturn::kPassword + R"("}]})");

  test::HostDesk desk;
  AppOptions ho;
  ho.HostSeams = desk.Seams();
  auto host = newApp("host", nullptr, broker.TCPURL(), ho);
  ASSERT_TRUE(host);
  ASSERT_FALSE(host->SetAllowRemote(true));
  auto viewer = newApp("viewer", nullptr, broker.TCPURL());
  ASSERT_TRUE(signIn(*viewer));
  viewer->RelayOnly = true;

  auto s = viewer->Connect(deadline(40s), host->ID(), host->Cfg->Password());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->Stats().Route, "Relayed");
  EXPECT_TRUE(test::Eventually([&] {
    auto sessions = host->Host->Sessions();
    return sessions.size() == 1 && sessions[0].Route == "Relayed";
  }));
  EXPECT_EQ(service_->Count("GET", "/v1/relay"), 1);
  (*s)->Close();
}

}  // namespace
}  // namespace qm::core
