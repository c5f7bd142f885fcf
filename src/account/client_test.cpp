#include "account/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/wire.h"
#include "base/format.h"
#include "support/eventually.h"
#include "support/fake_account.h"
#include "support/process.h"

namespace qm::account {
namespace {

using namespace std::chrono_literals;
using Fault = test::FakeAccount::Fault;

Context deadline(std::chrono::milliseconds d = 10s) { return Context::Background().WithTimeout(d); }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    fake_.AddUser("ann@example.com", "pw");
    client_.BaseURL = fake_.URL();
    client_.UserAgent = "Quillomar/9.9.9";
    auto s = client_.SignIn(deadline(), "ann@example.com", "pw");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    token_ = s->Token;
    fake_.ClearRequests();
  }

  test::FakeAccount fake_;
  Client client_;
  std::string token_;
};

TEST_F(ClientTest, AnswersByStatusAndBody) {
  std::string big = R"({"version":1,"data":")" + std::string(kMaxAnswer, 'A') + R"("})";
  // The largest answer that is still read whole: base64 of a length divisible by four.
  std::string fits = R"({"version":1,"data":")";
  fits += std::string((kMaxAnswer - fits.size() - 2) / 4 * 4, 'A') + R"("})";
  struct Case {
    const char* what;
    int status;
    std::string body;
    int64_t version;  // on success
    const char* text;  // the error's text; null: success
    int errStatus;
    const char* code;
  } cases[] = {
      {"record", 200, R"({"version":7,"data":"AAEC"})", 7, nullptr, 0, ""},
      {"empty body", 200, "", 0, nullptr, 0, ""},
      {"unknown keys", 200, R"({"version":3,"extra":[1,2]})", 3, nullptr, 0, ""},
      {"answer of exactly the cap", 200, fits, 1, nullptr, 0, ""},
      {"not JSON", 200, "<html>hello</html>", 0, "the Quillomar account service sent an answer this version does not understand", 0, ""},
      {"wrong type", 200, R"({"version":"7"})", 0, "the Quillomar account service sent an answer this version does not understand", 0, ""},
      {"bad base64", 200, R"({"version":1,"data":"%%%"})", 0, "the Quillomar account service sent an answer this version does not understand", 0, ""},
      {"a list", 200, "[]", 0, "the Quillomar account service sent an answer this version does not understand", 0, ""},
      {"nested past the bound", 200, R"({"version":1,"x":)" + std::string(65, '[') + std::string(65, ']') + "}", 0,
       "the Quillomar account service sent an answer this version does not understand", 0, ""},
      {"nested within the bound", 200, R"({"version":2,"x":)" + std::string(62, '[') + std::string(62, ']') + "}", 2,
       nullptr, 0, ""},
      {"over 512 KiB", 200, big, 0, "the Quillomar account service sent an answer this version does not understand", 0, ""},
      {"401 without body", 401, "", 0, "the Quillomar account service answered with an error (401)", 401, ""},
      {"409 vault_changed", 409, R"({"error":{"code":"vault_changed","message":"changed elsewhere"}})", 0,
       "changed elsewhere", 409, "vault_changed"},
      {"404 page", 404, "<html>not here</html>", 0, "the Quillomar account service answered with an error (404)", 404, ""},
      {"500 code without message", 500, R"({"error":{"code":"busy","message":""}})", 0,
       "the Quillomar account service answered with an error (500)", 500, "busy"},
      {"503 error of another shape", 503, R"({"error":"down"})", 0,
       "the Quillomar account service answered with an error (503)", 503, ""},
      {"400 over 512 KiB", 400, R"({"error":{"code":"x","message":")" + std::string(kMaxAnswer, 'm') + "\"}}", 0,
       "the Quillomar account service answered with an error (400)", 400, ""},
  };
  for (const auto& c : cases) {
    Fault f;
    f.status = c.status;
    f.body = c.body;
    fake_.SetFault("GET", "/v1/vault", f);
    auto r = client_.Vault(deadline(), token_);
    if (!c.text) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Message();
      EXPECT_EQ(r->Version, c.version) << c.what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Message(), c.text) << c.what;
    const Error* e = ServiceError(r.error());
    if (c.errStatus == 0) {
      EXPECT_EQ(e, nullptr) << c.what;
      EXPECT_EQ(r.error(), ErrNotUnderstood) << c.what;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->Status, c.errStatus) << c.what;
    EXPECT_EQ(e->Code, c.code) << c.what;
  }
  fake_.SetFault("GET", "/v1/vault", Fault{.status = 200, .body = R"({"version":7,"data":"AAEC"})"});
  EXPECT_EQ(client_.Vault(deadline(), token_)->Data, (Bytes{0, 1, 2}));
}

TEST_F(ClientTest, TheThreeTestsSeeThroughWrapping) {
  struct Case {
    int status;
    const char* body;
    bool signedOut, unsupported, changed;
  } cases[] = {
      {401, "", true, false, false},
      {404, "", false, true, false},
      {405, "", false, true, false},
      {409, R"({"error":{"code":"vault_changed","message":"m"}})", false, false, true},
      {409, R"({"error":{"code":"other","message":"m"}})", false, false, false},
      {403, "", false, false, false},
  };
  for (const auto& c : cases) {
    fake_.SetFault("GET", "/v1/me", Fault{.status = c.status, .body = c.body});
    auto r = client_.Me(deadline(), token_);
    ASSERT_FALSE(r.ok());
    qm::Error wrapped = Errorf("sync: %w", Wrap(r.error(), "round"));
    for (const qm::Error& e : {r.error(), wrapped}) {
      EXPECT_EQ(SignedOut(e), c.signedOut) << c.status;
      EXPECT_EQ(Unsupported(e), c.unsupported) << c.status;
      EXPECT_EQ(VaultChanged(e), c.changed) << c.status << c.body;
    }
  }
  // Errors that are not the service's answer pass none of them.
  for (const qm::Error& e : {ErrNotAnswering, ErrNotUnderstood, ErrCanceled}) {
    EXPECT_FALSE(SignedOut(e) || Unsupported(e) || VaultChanged(e)) << e.Message();
  }
}

TEST_F(ClientTest, SignInAnswersAndTheBodyItSends) {
  fake_.AddUser("bob@example.com", "s3cret");
  auto s = client_.SignIn(deadline(), "  Bob@Example.com ", "s3cret");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Email, "bob@example.com");  // as the service gives it
  EXPECT_FALSE(s->Token.empty());
  EXPECT_EQ(client_.Me(deadline(), s->Token).value_or(""), "bob@example.com");
  EXPECT_EQ(fake_.Requests().at(0).body, R"({"email":"  Bob@Example.com ","password":"s3cret"})");

  auto wrong = client_.SignIn(deadline(), "bob@example.com", "nope");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "the e-mail address or the password is wrong");

  for (const char* body : {R"({"user":{"email":"bob@example.com"}})", R"({"token":""})", ""}) {
    fake_.SetFault("POST", "/v1/login", Fault{.status = 200, .body = body});
    auto r = client_.SignIn(deadline(), "bob@example.com", "s3cret");
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), ErrNotUnderstood) << body;
  }
  // A password that is not text cannot be encoded, and nothing is sent.
  fake_.ClearRequests();
  auto bad = client_.SignIn(deadline(), "bob@example.com", "\xFF");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

TEST_F(ClientTest, HeadersOnlyWhereTheyBelong) {
  ASSERT_TRUE(client_.PutVault(deadline(), token_, 0, {1, 2, 3}).ok());
  fake_.ClearRequests();
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* method;
    const char* path;
    bool auth, body;
  } cases[] = {
      {"sign in", [&] { (void)client_.SignIn(deadline(), "ann@example.com", "pw"); }, "POST", "/v1/login", false, true},
      {"me", [&] { (void)client_.Me(deadline(), token_); }, "GET", "/v1/me", true, false},
      {"relay", [&] { (void)client_.Relay(deadline(), token_); }, "GET", "/v1/relay", true, false},
      {"vault", [&] { (void)client_.Vault(deadline(), token_); }, "GET", "/v1/vault", true, false},
      {"put", [&] { (void)client_.PutVault(deadline(), token_, 1, {4}); }, "PUT", "/v1/vault", true, true},
      {"wait", [&] { (void)client_.WaitVault(deadline(), token_, 0); }, "GET", "/v1/vault/wait", true, false},
      {"me without token", [&] { (void)client_.Me(deadline(), ""); }, "GET", "/v1/me", false, false},
      {"sign out", [&] { (void)client_.SignOut(deadline(), token_); }, "POST", "/v1/logout", true, false},
  };
  for (const auto& c : cases) {
    fake_.ClearRequests();
    c.call();
    auto seen = fake_.Requests();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    const auto& s = seen[0];
    EXPECT_EQ(s.method, c.method) << c.what;
    EXPECT_EQ(s.path, c.path) << c.what;
    EXPECT_EQ(s.headers.count("authorization"), c.auth ? 1u : 0u) << c.what;
    if (c.auth) {
      EXPECT_EQ(s.headers.at("authorization"), "Bearer " + token_) << c.what;
    }
    EXPECT_EQ(s.headers.count("content-type"), c.body ? 1u : 0u) << c.what;
    if (c.body) {
      EXPECT_EQ(s.headers.at("content-type"), "application/json") << c.what;
    }
    EXPECT_EQ(s.headers.count("expect"), 0u) << c.what;
    EXPECT_EQ(s.headers.at("user-agent"), "Quillomar/9.9.9") << c.what;
  }
  // The put carries the version it was based on and the blob in base64.
  fake_.ClearRequests();
  (void)client_.PutVault(deadline(), token_, 1, {0xFB, 0xFF});
  EXPECT_EQ(fake_.Requests().at(0).body, R"({"version":1,"data":"+/8="})");

  Client bare{fake_.URL() + "//", "", std::nullopt};
  fake_.ClearRequests();
  (void)bare.Me(deadline(), token_);
  (void)bare.WaitVault(deadline(), token_, 2);  // the stored version is 2: answered at once
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/me");  // one "/" between address and path
  EXPECT_EQ(seen[0].headers.count("user-agent"), 0u);
  EXPECT_EQ(seen[1].query, "version=2");
}

// A header value with a line break would end its header and start others.
TEST_F(ClientTest, ValuesWithControlCharactersNeverReachAHeader) {
  // A session token of the service's choosing with a header of its own in it is refused at
  // sign-in, so it is never stored.
  for (const std::string& token : std::vector<std::string>{"abc\r\nX-Injected: yes", std::string("abc\0def", 7),
                                                          "tab\there", "del\x7F"}) {
    fake_.SetFault("POST", "/v1/login",
                   Fault{.status = 200, .body = Json{{"token", token}, {"user", {{"email", "ann@example.com"}}}}.dump()});
    auto s = client_.SignIn(deadline(), "ann@example.com", "pw");
    ASSERT_FALSE(s.ok()) << token;
    EXPECT_EQ(s.error(), ErrNotUnderstood) << token;
  }
  fake_.ClearFaults();

  // Nor is such a token sent, whatever the call; nothing reaches the service.
  const std::string bad = token_ + "\r\nX-Injected: yes";
  fake_.ClearRequests();
  std::vector<qm::Error> errs = {client_.Me(deadline(), bad).error(), client_.Relay(deadline(), bad).error(),
                                 client_.Vault(deadline(), bad).error(),
                                 client_.PutVault(deadline(), bad, 0, {1}).error(),
                                 client_.WaitVault(deadline(), bad, 0).error(), client_.SignOut(deadline(), bad)};
  for (const auto& e : errs) {
    EXPECT_EQ(e, ErrUnsafeToken);
    EXPECT_EQ(e.Message(), "account: the stored session token holds control characters \xE2\x80\x94 sign in again");
  }
  EXPECT_EQ(fake_.Requests().size(), 0u);

  Client agent = client_;
  agent.UserAgent = "Quillomar/1\nX-Injected: yes";
  auto r = agent.Me(deadline(), token_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "account: the user agent holds control characters");
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

TEST_F(ClientTest, RedirectsAreNotFollowed) {
  Fault f{.status = 302, .headers = {{"Location", fake_.URL() + "/v1/relay"}}};
  fake_.SetFault("GET", "/v1/me", f);
  auto r = client_.Me(deadline(), token_);
  ASSERT_TRUE(r.ok()) << r.error().Message();  // a status below 400 with an empty body
  EXPECT_EQ(*r, "");
  EXPECT_EQ(fake_.Count("GET", "/v1/relay"), 0);  // the token went nowhere else
}

TEST_F(ClientTest, RelayAnswers) {
  fake_.SetRelay(R"({"ice_servers":[{"urls":["turn:10.200.0.1:3478?transport=udp","turns:r:5349"],"username":"u",
                    "credential":"c"},{"urls":[]}],"expires_at":"2031-02-03T04:05:06.5+01:00","other":1})");
  auto r = client_.Relay(deadline(), token_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->ICEServers.size(), 2u);
  EXPECT_EQ(r->ICEServers[0].URLs, (std::vector<std::string>{"turn:10.200.0.1:3478?transport=udp", "turns:r:5349"}));
  EXPECT_EQ(r->ICEServers[0].Username, "u");
  EXPECT_EQ(r->ICEServers[0].Credential, "c");
  ASSERT_TRUE(r->ExpiresAt);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r->ExpiresAt->time_since_epoch()).count(),
            1927854306500);  // 2031-02-03T03:05:06.5Z

  fake_.SetRelay(R"({"ice_servers":[{"urls":["turn:x"]}]})");
  EXPECT_FALSE(client_.Relay(deadline(), token_)->ExpiresAt);
  for (const char* bad : {R"({"expires_at":"tomorrow"})", R"({"ice_servers":{}})", R"({"ice_servers":[{"urls":[1]}]})"}) {
    fake_.SetRelay(bad);
    auto e = client_.Relay(deadline(), token_);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error(), ErrNotUnderstood) << bad;
  }
}

TEST_F(ClientTest, TransportFailuresAndDeadlines) {
  Client closed{"http://127.0.0.1:" + std::to_string(test::FreePort()), "", std::nullopt};
  auto r = closed.Me(deadline(), token_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrNotAnswering);
  EXPECT_EQ(r.error().Message(),
            "the Quillomar account service is not answering \xE2\x80\x94 check your internet connection");

  // A slow answer: the caller's deadline gives the deadline's own error, the client's own
  // limit the "not answering" text.
  fake_.SetFault("GET", "/v1/me", Fault{.delay = 3s});
  auto late = client_.Me(deadline(300ms), token_);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), ErrDeadlineExceeded);
  Client limited = client_;
  limited.HTTP = HTTPClient{300ms};
  auto cut = limited.Me(deadline(), token_);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), ErrNotAnswering);
  // A deadline that has passed already sends nothing.
  fake_.ClearRequests();
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_EQ(client_.Me(ctx, token_).error(), ErrCanceled);
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

TEST_F(ClientTest, TheLongPollEndsWithAWriteOrTheCallersDeadline) {
  // Nothing is stored: the poll at version 0 waits until another computer writes.
  Result<int64_t> woke = ErrCanceled;
  std::thread poller([&] { woke = client_.WaitVault(deadline(), token_, 0); });
  ASSERT_TRUE(test::Eventually([&] { return fake_.Count("GET", "/v1/vault/wait") == 1; }, 5000ms));
  ASSERT_TRUE(client_.PutVault(deadline(), token_, 0, {9}).ok());
  poller.join();
  ASSERT_TRUE(woke.ok()) << woke.error().Message();
  EXPECT_EQ(*woke, 1);

  // Cancelled while it waits (the service would hold it 20 s): the deadline's error, at once.
  auto ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    test::Eventually([&] { return fake_.Count("GET", "/v1/vault/wait") == 2; }, 5000ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client_.WaitVault(ctx, token_, 1);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A client's own HTTP limit applies to the long poll too; without one only the caller's
  // deadline ends it, with the deadline's error.
  Client limited = client_;
  limited.HTTP = HTTPClient{300ms};
  EXPECT_EQ(limited.WaitVault(deadline(), token_, 1).error(), ErrNotAnswering);
  EXPECT_EQ(client_.WaitVault(deadline(1s), token_, 1).error(), ErrDeadlineExceeded);
}

TEST(ClientTLS, TheServiceCertificateIsChecked) {
  test::FakeAccount fake({.tls = true});
  ASSERT_TRUE(fake.ok());
  fake.AddUser("ann@example.com", "pw");
  Client trusting{fake.URL(), "", std::nullopt, fake.CAFile()};
  auto s = trusting.SignIn(deadline(), "ann@example.com", "pw");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(trusting.Me(deadline(), s->Token).value_or(""), "ann@example.com");

  Client system{fake.URL(), "", std::nullopt};  // the system's store does not know the test CA
  auto r = system.SignIn(deadline(), "ann@example.com", "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrNotAnswering);
}

}  // namespace
}  // namespace qm::account
