#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "base/format.h"

namespace qm::rtc {
namespace {

SessionDescription sample() {
  SessionDescription d;
  d.iceUfrag = "aB3+";
  d.icePwd = "0123456789abcdefABCDEF/+";
  d.fingerprint.algorithm = "sha-256";
  for (int i = 0; i < 32; ++i) d.fingerprint.digest.push_back(static_cast<uint8_t>(i * 9));
  d.setup = Setup::Active;
  d.mid = "data";
  d.sctpPort = 5001;
  d.maxMessageSize = 1 << 20;
  Candidate host;
  host.foundation = "1";
  host.priority = 2015363327;
  host.address = "10.200.0.1";
  host.port = 50000;
  host.type = "host";
  Candidate relay = host;
  relay.foundation = "7";
  relay.priority = 16777215;
  relay.address = "127.0.0.1";
  relay.port = 40000;
  relay.type = "relay";
  relay.relAddress = "10.200.0.1";
  relay.relPort = 50000;
  d.candidates = {host, relay};
  return d;
}

TEST(SDPTest, WhatIsWrittenReadsBack) {
  SessionDescription d = sample();
  std::string text = WriteSDP(d);
  auto r = ParseSDP(text, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->iceUfrag, d.iceUfrag);
  EXPECT_EQ(r->icePwd, d.icePwd);
  EXPECT_EQ(r->fingerprint.algorithm, "sha-256");
  EXPECT_EQ(r->fingerprint.digest, d.fingerprint.digest);
  EXPECT_EQ(r->setup, Setup::Active);
  EXPECT_EQ(r->mid, "data");
  EXPECT_EQ(r->sctpPort, 5001);
  EXPECT_EQ(r->maxMessageSize, 1u << 20);
  ASSERT_EQ(r->candidates.size(), 2u);
  EXPECT_EQ(FormatCandidate(r->candidates[1]), "candidate:7 1 udp 16777215 127.0.0.1 40000 typ relay raddr 10.200.0.1 rport 50000");
  EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
}

// What a browser sends: other sections, session-level attributes, extensions of candidates,
// multicast-DNS names and TCP candidates, fingerprints in another algorithm first.
TEST(SDPTest, ReadsABrowsersOffer) {
  const char* offer =
      "v=0\r\n"
      "o=- 7822410139558273098 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
      "a=ice-options:trickle\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=ice-ufrag:wrong\r\n"
      "a=sctp-port:1\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=candidate:1629590986 1 udp 2113937151 2bac4f5f-4ef5-4a09-a8c0-459e2ec93446.local 54307 typ host generation 0 network-cost 999\r\n"
      "a=candidate:1660385751 1 tcp 1518280447 10.200.0.1 9 typ host tcptype active generation 0 network-id 1\r\n"
      "a=candidate:473471823 1 UDP 2122260223 10.200.0.1 47556 typ srflx raddr 0.0.0.0 rport 0 generation 0\r\n"
      "a=ice-ufrag:r0sh\r\n"
      "a=ice-pwd:Kzz2omO6yLk1fOrzxdHSRQEx\r\n"
      "a=mid:0\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\n";  // a bare line feed ends a line too
  auto r = ParseSDP(offer, true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->iceUfrag, "r0sh");
  EXPECT_EQ(r->setup, Setup::ActPass);  // not given: an offer offers both roles
  EXPECT_EQ(r->fingerprint.algorithm, "sha-1");
  EXPECT_EQ(r->fingerprint.digest.size(), 20u);
  EXPECT_EQ(r->sctpPort, 5000);
  ASSERT_EQ(r->candidates.size(), 3u);
  EXPECT_EQ(r->candidates[0].address, "2bac4f5f-4ef5-4a09-a8c0-459e2ec93446.local");
  EXPECT_EQ(r->candidates[1].transport, "tcp");
  EXPECT_EQ(r->candidates[2].transport, "udp");
  EXPECT_EQ(r->candidates[2].type, "srflx");
  EXPECT_EQ(r->candidates[2].relPort, 0);
}

TEST(SDPTest, DefaultsForWhatIsLeftOut) {
  auto r = ParseSDP(
      "v=0\r\nm=application 9 DTLS/SCTP 5000\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
      "a=fingerprint:SHA-256 " + FormatFingerprint(sample().fingerprint).substr(8) + "\r\n",
      false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->setup, Setup::Active);  // an answer without a=setup is active
  EXPECT_EQ(r->sctpPort, 5000);        // from the old format list
  EXPECT_EQ(r->maxMessageSize, 65536u);
  EXPECT_EQ(r->mid, "0");
}

TEST(SDPTest, MalformedDescriptionsAreErrors) {
  const std::string good = WriteSDP(sample());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << from;
      return s;
    }
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    bool isOffer = false;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"not SDP", "hello world"},
      {"no version first", good.substr(5)},
      {"line without =", with("s=-", "s-")},
      {"control character", with("s=-", std::string("s=\x01"))},
      {"no data section", with("m=application", "m=video")},
      {"rejected section", with("m=application 9", "m=application 0")},
      {"bad media port", with("m=application 9", "m=application 99999")},
      {"short media line", with("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9")},
      {"no ufrag", with("a=ice-ufrag:aB3+\r\n", "")},
      {"short ufrag", with("a=ice-ufrag:aB3+", "a=ice-ufrag:aB3")},
      {"ufrag with a blank", with("a=ice-ufrag:aB3+", "a=ice-ufrag:aB 3+")},
      {"short pwd", with("a=ice-pwd:0123456789abcdefABCDEF/+", "a=ice-pwd:0123")},
      {"pwd with quote", with("a=ice-pwd:0123456789abcdefABCDEF/+", "a=ice-pwd:0123456789abcdefABCDEF/\"")},
      {"no fingerprint", with("a=fingerprint:", "a=fingerprinx:")},
      {"unknown hash only", with("a=fingerprint:sha-256", "a=fingerprint:md5")},
      {"short digest", with(":17\r\na=setup", "\r\na=setup")},
      {"digest not hex", with("a=fingerprint:sha-256 00", "a=fingerprint:sha-256 0G")},
      {"fingerprint without digest", with("a=fingerprint:sha-256 ", "a=fingerprint:sha-256")},
      {"holdconn", with("a=setup:active", "a=setup:holdconn")},
      {"answer with actpass", with("a=setup:active", "a=setup:actpass")},
      {"sctp-port zero", with("a=sctp-port:5001", "a=sctp-port:0")},
      {"sctp-port text", with("a=sctp-port:5001", "a=sctp-port:x")},
      {"max-message-size negative", with("a=max-message-size:1048576", "a=max-message-size:-1")},
      {"candidate short", with("typ host", "typ")},
      {"candidate bad port", with("10.200.0.1 50000 typ host", "10.200.0.1 65536 typ host")},
      {"candidate bad priority", with("udp 2015363327", "udp 20x5")},
      {"candidate no typ", with("50000 typ host", "50000 type host")},
      {"candidate odd extension", with("rport 50000", "rport")},
      {"candidate bad rport", with("rport 50000", "rport -1")},
      {"mid too long", with("a=mid:data", "a=mid:" + std::string(40, 'm'))},
      {"too long", good + std::string(300 * 1024, 'x')},
  };
  for (const Case& c : cases) {
    auto r = ParseSDP(c.text, c.isOffer);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message().rfind("rtc: invalid SDP: ", 0), 0u) << c.name << ": " << r.error().Message();
    }
  }
}

auto fieldsOf(const Candidate& c) {
  return std::make_tuple(c.foundation, c.component, c.transport, c.priority, c.address, c.port, c.type, c.relAddress,
                  c.relPort);
}

// Whatever the reader takes, the writer writes so that the reader takes it again, unchanged.
TEST(SDPTest, CandidatesReadBackAsTheyWereRead) {
  for (const char* line : {
           "candidate:1 1 udp 2015363327 10.200.0.1 50000 typ host",
           "candidate:2 1 UDP 1686052607 203.0.113.7 61000 typ srflx raddr 10.200.0.1 rport 50000",
           "candidate:3 1 udp 2015363327 10.200.0.1 50000 typ host rport 9",  // a port without an address
           "candidate:4 1 udp 1686052607 203.0.113.7 61000 typ srflx raddr 10.200.0.1",  // and the other way
           "candidate:5 1 udp 2113937151 2bac4f5f-4ef5-4a09-a8c0-459e2ec93446.local 54307 typ host generation 0",
           "candidate:6 1 tcp 1518280447 10.200.0.1 9 typ host tcptype active",
           "candidate:7 2 udp 16777215 198.51.100.2 40000 typ relay raddr 0.0.0.0 rport 0 network-id 1",
       }) {
    auto first = ParseCandidate(line);
    ASSERT_TRUE(first.ok()) << line << ": " << first.error().Message();
    std::string written = FormatCandidate(*first);
    auto again = ParseCandidate(written);
    ASSERT_TRUE(again.ok()) << line << " -> " << written << ": " << again.error().Message();
    EXPECT_EQ(fieldsOf(*again), fieldsOf(*first)) << line << " -> " << written;
  }
}

// Candidates of the session part and of the section together: the reader takes at most as many
// as one written section may hold, and what it takes is written so that it reads back.
TEST(SDPTest, DescriptionsReadBackWithAllTheirCandidates) {
  auto withCandidates = [](int inSection, int inSession) {
    SessionDescription d = sample();
    d.candidates.clear();
    std::string sdp = WriteSDP(d);
    size_t media = sdp.find("m=application");
    std::string session, section;
    for (int i = 0; i < inSession; ++i) session += Format("a=candidate:s%d 1 udp 1 10.200.0.1 %d typ host\r\n", i, 1000 + i);
    for (int i = 0; i < inSection; ++i) section += Format("a=candidate:m%d 1 udp 2 10.200.0.2 %d typ host\r\n", i, 3000 + i);
    sdp.insert(sdp.find("a=end-of-candidates"), section);
    sdp.insert(media, session);
    return sdp;
  };
  struct Case {
    int inSection, inSession;
    bool readable;
  };
  for (const Case& c : std::vector<Case>{{256, 0, true}, {0, 256, true}, {200, 56, true}, {256, 1, false},
                                         {1, 256, false}, {256, 256, false}}) {
    std::string name = Format("%d in the section, %d in the session part", c.inSection, c.inSession);
    auto first = ParseSDP(withCandidates(c.inSection, c.inSession), false);
    ASSERT_EQ(first.ok(), c.readable) << name;
    if (!first.ok()) {
      EXPECT_EQ(first.error().Message(), "rtc: invalid SDP: too many candidates") << name;
      continue;
    }
    EXPECT_EQ(first->candidates.size(), static_cast<size_t>(c.inSection + c.inSession)) << name;
    auto again = ParseSDP(WriteSDP(*first), false);
    ASSERT_TRUE(again.ok()) << name << ": " << again.error().Message();
    ASSERT_EQ(again->candidates.size(), first->candidates.size()) << name;
    for (size_t i = 0; i < first->candidates.size(); ++i) {
      EXPECT_EQ(fieldsOf(again->candidates[i]), fieldsOf(first->candidates[i])) << name << " #" << i;
    }
  }
}

TEST(SDPTest, TheWriterNeverWritesMoreCandidatesThanTheReaderTakes) {
  SessionDescription d = sample();
  d.candidates.resize(300, d.candidates[0]);
  auto r = ParseSDP(WriteSDP(d), false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->candidates.size(), kMaxCandidates);
}

TEST(SDPTest, MutatedInputNeverCrashes) {
  const std::string good = WriteSDP(sample());
  std::mt19937 rng(1234);
  const char alphabet[] = "=:\r\n 0a-\x00\xff\x7f/";
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string s = good;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(at, 1 + rng() % 20); break;
        default: s.insert(at, s.substr(rng() % s.size(), rng() % 40)); break;
      }
      if (s.empty()) s = "v";
    }
    if (ParseSDP(s, rng() % 2).ok()) ++parsed;
  }
  EXPECT_GT(parsed, 0);  // some mutations stay valid, so the table above is not all it sees
}

}  // namespace
}  // namespace qm::rtc
