// A browser's RTCPeerConnection against ours, both ways: headless chromium opens a page of the
// test's own, which exchanges the SDP with the test over a loopback HTTP server and echoes
// every message it receives (our framing: pieces behind a flag byte) back to us.
#include <gtest/gtest.h>

#include <thread>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "rtc/peer.h"
#include "support/chromium.h"
#include "support/http_server.h"

namespace qm::rtc {
namespace {

constexpr const char* kPage = R"(<!doctype html><html><body><script>
const report = (path, text) => fetch(path, {method: 'POST', body: text});
function frame(bytes) {
  const out = [];
  let off = 0;
  do {
    const n = Math.min(bytes.length - off, 16000);
    const p = new Uint8Array(n + 1);
    p[0] = off + n < bytes.length ? 1 : 0;
    p.set(bytes.subarray(off, off + n), 1);
    out.push(p);
    off += n;
  } while (off < bytes.length);
  return out;
}
// The page says hello first on the channel it opened itself, right at its open. On a channel the
// test opened, the browser can take a send made as the channel is handed over for one made too
// early and drop it ("Send failed INVALID_STATE" in its log, and nothing on the wire), so there
// the hello answers the test's first message.
function serve(dc, opener) {
  dc.binaryType = 'arraybuffer';
  let parts = [];
  let greeted = opener;
  const hello = () => { for (const f of frame(new TextEncoder().encode('hello from the browser'))) dc.send(f); };
  report('/state', 'channel ' + dc.readyState);
  dc.onclose = () => report('/state', 'channel closed');
  dc.onerror = (e) => report('/state', 'channel error ' + e.error);
  if (opener) dc.onopen = () => { report('/state', 'channel open'); hello(); };
  dc.onmessage = (e) => {
    const b = new Uint8Array(e.data);
    if (!greeted) {
      greeted = true;
      hello();
      return;
    }
    parts.push(b.slice(1));
    if (b[0] !== 0) return;
    const m = new Uint8Array(parts.reduce((a, p) => a + p.length, 0));
    let o = 0;
    for (const p of parts) { m.set(p, o); o += p.length; }
    parts = [];
    for (const f of frame(m)) dc.send(f);
  };
}
async function gathered(pc) {
  if (pc.iceGatheringState === 'complete') return;
  await new Promise(r => pc.addEventListener('icegatheringstatechange', () => {
    if (pc.iceGatheringState === 'complete') r();
  }));
}
async function main() {
  // With a (fake) microphone allowed, the browser shows its host addresses instead of
  // multicast-DNS names, on every interface.
  if (location.search.includes('media')) window.mic = await navigator.mediaDevices.getUserMedia({audio: true});
  const pc = new RTCPeerConnection();
  window.pc = pc;
  pc.onconnectionstatechange = () => report('/state', pc.connectionState);
  if (location.search.includes('offer')) {
    serve(pc.createDataChannel('quillomar'), true);
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    const answer = await (await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp})).text();
    await pc.setRemoteDescription({type: 'answer', sdp: answer});
  } else {
    pc.ondatachannel = (e) => { if (e.channel.label === 'quillomar') serve(e.channel, false); };
    const offer = await (await fetch('/offer')).text();
    await pc.setRemoteDescription({type: 'offer', sdp: offer});
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered(pc);
    await report('/answer', pc.localDescription.sdp);
  }
}
main().catch(e => report('/error', String(e)));
</script></body></html>)";

// What the page tells the test, and what the test hands the page.
struct Exchange {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<Negotiated>> peer;  // ours
  std::string error;                       // the page's
  std::vector<std::string> states;

  test::HttpResponse handle(const test::HttpRequest& r, const std::string& ourOffer) {
    std::unique_lock<std::mutex> lk(m);
    test::HttpResponse res;
    if (r.path.rfind("/page", 0) == 0) {
      res.contentType = "text/html";
      res.body = kPage;
    } else if (r.path == "/offer" && r.method == "POST") {
      // The browser offers: answer it.
      lk.unlock();
      auto ans = Answer(Config{}, r.body);
      lk.lock();
      if (ans.ok()) res.body = ans->sdp;
      peer.emplace(std::move(ans));
    } else if (r.path == "/offer") {
      res.body = ourOffer;
    } else if (r.path == "/answer") {
      peer.emplace(Negotiated{nullptr, r.body});
    } else if (r.path == "/error") {
      error = r.body;
    } else if (r.path == "/state") {
      states.push_back(r.body);
    } else {
      res.status = 404;
    }
    cv.notify_all();
    return res;
  }

  // What the page reported of its connection and channel, for a failure's message.
  std::string said() {
    std::lock_guard<std::mutex> lk(m);
    std::string out;
    for (const std::string& s : states) out += (out.empty() ? "" : ", ") + s;
    return out;
  }

  bool waitPeer(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, limit, [&] { return peer.has_value() || !error.empty(); }) && peer.has_value();
  }
};

// The browser as it comes (host addresses hidden behind multicast-DNS names, which we neither
// resolve nor need: its checks reveal it as a peer-reflexive candidate), and with its host
// addresses shown.
struct Mode {
  const char* name;
  const char* query;
  std::vector<std::string> flags;
  const char* route;
};

class BrowserTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
    if (!test::Chromium::Available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  }

  // Our side of the conversation once the channel is open: the browser's hello (at its open on
  // the channel it opened, else in answer to our first message), then messages of one, two and
  // several pieces come back as they went, the last one bulk both ways (the browser's sender
  // against our acknowledgements, which come every few packets).
  void talk(const std::shared_ptr<Conn>& conn, Exchange& ex, bool browserOpened) {
    // Recv waits without a deadline; a browser that stops answering must fail the test, not hang it.
    Signal finished;
    std::thread guard([&] {
      if (!finished.WaitFor(std::chrono::seconds(30))) conn->Close();
    });
    struct Join {
      Signal& s;
      std::thread& t;
      ~Join() {
        s.Close();
        t.join();
      }
    } join{finished, guard};
    if (!browserOpened) {
      ASSERT_FALSE(conn->Send(Bytes{0}));
    }
    auto hello = conn->Recv();
    ASSERT_TRUE(hello.ok()) << hello.error().Message() << "; the browser said: " << ex.said();
    EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello from the browser");
    for (size_t size : {size_t{1}, size_t{16000}, size_t{16001}, size_t{100000}, size_t{4} << 20}) {
      Bytes msg(size);
      for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 7 + size);
      ASSERT_FALSE(conn->Send(msg));
      auto back = conn->Recv();
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(*back, msg) << size << " bytes";
    }
    EXPECT_EQ(conn->Route(), GetParam().route);
  }
};

TEST_P(BrowserTest, BrowserOffersWeAnswer) {
  Exchange ex;
  test::HttpServer server([&](const test::HttpRequest& r) { return ex.handle(r, ""); });
  ASSERT_TRUE(server.ok());
  test::Chromium browser(server.URL(std::string("/page?offer") + GetParam().query), GetParam().flags);
  ASSERT_TRUE(ex.waitPeer(std::chrono::seconds(20))) << ex.error << "\n" << browser.Log();
  ASSERT_TRUE(ex.peer->ok()) << ex.peer->error().Message();
  auto conn = (*ex.peer)->peer->Wait(Context::Background().WithTimeout(std::chrono::seconds(15)));
  ASSERT_TRUE(conn.ok()) << conn.error().Message() << "\n" << ex.error << "\n" << browser.Log();
  talk(*conn, ex, true);
  (*conn)->Close();
}

TEST_P(BrowserTest, WeOfferBrowserAnswers) {
  auto off = Offer(Config{});
  ASSERT_TRUE(off.ok()) << off.error().Message();
  Exchange ex;
  test::HttpServer server([&](const test::HttpRequest& r) { return ex.handle(r, off->sdp); });
  ASSERT_TRUE(server.ok());
  test::Chromium browser(server.URL(std::string("/page?answer") + GetParam().query), GetParam().flags);
  ASSERT_TRUE(ex.waitPeer(std::chrono::seconds(20))) << ex.error << "\n" << browser.Log();
  ASSERT_FALSE(off->peer->SetAnswer((*ex.peer)->sdp));
  auto conn = off->peer->Wait(Context::Background().WithTimeout(std::chrono::seconds(15)));
  ASSERT_TRUE(conn.ok()) << conn.error().Message() << "\n" << ex.error << "\n" << browser.Log();
  talk(*conn, ex, false);
  (*conn)->Close();
}

INSTANTIATE_TEST_SUITE_P(Chromium, BrowserTest,
                         ::testing::Values(Mode{"HiddenHosts", "", {}, "Direct"},
                                           Mode{"ShownHosts", "&media",
                                                {"--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"},
                                                "Direct (LAN)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::rtc
