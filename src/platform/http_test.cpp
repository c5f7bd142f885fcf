// The HTTPS client's outcomes: an answer, an answer the caller stopped, a body that broke off,
// and no answer at all.
#include "platform/http.h"

#include <gtest/gtest.h>

#include "support/fake_web.h"
#include "support/process.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.ok());
    site_.Put("/doc", std::string(300000, 'd'));
  }
  HTTPRequest get(const std::string& path) {
    HTTPRequest r;
    r.url = site_.URL() + path;
    r.trustStore = site_.CAFile();
    return r;
  }
  static Context deadline() { return Context::Background().WithTimeout(30s); }

  test::FakeWebSite site_;
};

TEST_F(HTTPTest, TheBodyComesInPiecesOfAtMostTheAskedSize) {
  std::string body;
  size_t largest = 0;
  long begun = 0;
  HTTPReceiver rx;
  rx.pieceBytes = 20000;
  rx.begin = [&](long s) { return begun = s, true; };
  rx.data = [&](std::span<const char> p) {
    largest = std::max(largest, p.size());
    body.append(p.data(), p.size());
    return true;
  };
  auto out = HTTPExchange(deadline(), get("/doc"), rx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(begun, 200);
  EXPECT_FALSE(out->bodyErr);
  EXPECT_EQ(body, std::string(300000, 'd'));
  EXPECT_LE(largest, 20000u);

  // Paced by the site, it still arrives whole.
  site_.SetFault("/doc", {.bytesPerSecond = 3000000});
  body.clear();
  out = HTTPExchange(deadline(), get("/doc"), rx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_FALSE(out->bodyErr);
  EXPECT_EQ(body, std::string(300000, 'd'));
}

TEST_F(HTTPTest, StoppingIsNoFailureButABrokenBodyIs) {
  // Not wanted after the status.
  HTTPReceiver none;
  int pieces = 0;
  none.begin = [](long) { return false; };
  none.data = [&](std::span<const char>) { return ++pieces, true; };
  auto out = HTTPExchange(deadline(), get("/missing"), none);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, 404);
  EXPECT_FALSE(out->bodyErr);
  EXPECT_EQ(pieces, 0);

  // Stopped after the first piece.
  HTTPReceiver one;
  one.data = [&](std::span<const char>) { return ++pieces, false; };
  out = HTTPExchange(deadline(), get("/doc"), one);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->bodyErr);
  EXPECT_EQ(pieces, 1);

  // Broken off by the server.
  site_.SetFault("/doc", {.cutAfter = 1000});
  out = HTTPExchange(deadline(), get("/doc"), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->bodyErr, ErrHTTPInterrupted);

  // Stalled past the deadline: the deadline's error, on the body.
  site_.SetFault("/doc", {.stallAfter = 1000});
  out = HTTPExchange(Context::Background().WithTimeout(500ms), get("/doc"), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->bodyErr, ErrDeadlineExceeded);
  site_.Release();
}

TEST_F(HTTPTest, NoAnswer) {
  HTTPRequest closed;
  closed.url = "https://127.0.0.1:" + std::to_string(test::FreePort()) + "/";
  auto out = HTTPExchange(deadline(), closed, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), ErrHTTPNoAnswer);

  // A late answer that the deadline does not wait for.
  site_.SetFault("/doc", {.delay = 20s});
  out = HTTPExchange(Context::Background().WithTimeout(300ms), get("/doc"), {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), ErrDeadlineExceeded);

  for (const char* bad : {"ftp://127.0.0.1/x", "no address", "file:///etc/passwd"}) {
    HTTPRequest r;
    r.url = bad;
    out = HTTPExchange(deadline(), r, {});
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_FALSE(out.error().Is(ErrHTTPNoAnswer)) << bad;
    EXPECT_TRUE(out.error().Message().starts_with("cannot make a request for")) << out.error().Message();
  }
}

// A header value with a line break (or any control character) is never sent: it would end the
// header and add others of whoever chose the value.
TEST_F(HTTPTest, HeadersWithControlCharactersAreRefused) {
  site_.ClearRequests();
  for (const std::string& h : std::vector<std::string>{"Authorization: Bearer t\r\nX-Injected: yes",
                                                       "X-Note: a\nb", std::string("X-Nul: a\0b", 10), "X-Del: \x7F"}) {
    HTTPRequest r = get("/doc");
    r.headers = {h};
    auto out = HTTPExchange(deadline(), r, {});
    ASSERT_FALSE(out.ok()) << h;
    std::string name = h.substr(0, h.find(':'));
    EXPECT_EQ(out.error().Message(), "cannot make a request with the header \"" + name + "\": it holds control characters");
  }
  EXPECT_EQ(site_.Count("/doc"), 0);
  HTTPRequest fine = get("/doc");
  fine.headers = {"X-Note: tab\tis allowed"};
  auto out = HTTPExchange(deadline(), fine, {});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->status, 200);
}

}  // namespace
}  // namespace qm::platform
