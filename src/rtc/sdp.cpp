#include "rtc/sdp.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/format.h"

namespace qm::rtc {
namespace {

constexpr size_t kMaxSDP = 256 * 1024;

Error invalid(std::string_view why) { return Errorf("rtc: invalid SDP: %s", why); }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
bool number(std::string_view s, T* out) {
  if (s.empty() || s.size() > 20) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool port(std::string_view s, uint16_t* out) {
  uint32_t v = 0;
  if (!number(s, &v) || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ice-char: ALPHA / DIGIT / "+" / "/"; 4 to 256 of them for the user fragment, 22 to 256 for
// the password.
bool iceText(std::string_view s, size_t minLen) {
  if (s.size() < minLen || s.size() > 256) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Tokens as RFC 8839 allows them in a foundation, a type or an extension.
bool token(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

size_t digestSize(std::string_view algo) {
  if (algo == "sha-1") return 20;
  if (algo == "sha-224") return 28;
  if (algo == "sha-256") return 32;
  if (algo == "sha-384") return 48;
  if (algo == "sha-512") return 64;
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "sha-256 AB:CD:..."; nothing when the algorithm is one we do not know.
Result<std::optional<Fingerprint>> parseFingerprint(std::string_view value) {
  auto f = fields(value);
  if (f.size() != 2) return invalid("malformed fingerprint");
  Fingerprint fp;
  fp.algorithm = lower(f[0]);
  size_t want = digestSize(fp.algorithm);
  if (want == 0) return std::optional<Fingerprint>();
  std::string_view hex = f[1];
  if (hex.size() != want * 3 - 1) return invalid("malformed fingerprint");
  for (size_t i = 0; i < want; ++i) {
    int hi = hexValue(hex[i * 3]), lo = hexValue(hex[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i + 1 < want && hex[i * 3 + 2] != ':')) return invalid("malformed fingerprint");
    fp.digest.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return std::optional<Fingerprint>(std::move(fp));
}

// What one section (session or media level) says.
struct Attrs {
  std::optional<std::string> ufrag, pwd, mid;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  std::optional<uint16_t> sctpPort;
  std::optional<uint64_t> maxMessageSize;
  std::vector<Candidate> candidates;
  bool iceLite = false;
};

// `candidates`: how many both parts have taken so far.
Error readAttribute(std::string_view attr, Attrs& a, size_t& candidates) {
  size_t colon = attr.find(':');
  std::string_view name = attr.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : attr.substr(colon + 1);
  if (name == "ice-ufrag") {
    if (!iceText(value, 4)) return invalid("malformed ice-ufrag");
    a.ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    if (!iceText(value, 22)) return invalid("malformed ice-pwd");
    a.pwd = std::string(value);
  } else if (name == "ice-lite") {
    a.iceLite = true;
  } else if (name == "fingerprint") {
    auto fp = parseFingerprint(value);
    if (!fp.ok()) return fp.error();
    // The first one we can check wins; sha-256 is what every browser sends first.
    if (*fp && !a.fingerprint) a.fingerprint = std::move(**fp);
  } else if (name == "setup") {
    std::string v = lower(value);
    if (v == "actpass") a.setup = Setup::ActPass;
    else if (v == "active") a.setup = Setup::Active;
    else if (v == "passive") a.setup = Setup::Passive;
    else return invalid(Format("unusable setup %q", v));
  } else if (name == "mid") {
    if (!token(value, 32)) return invalid("malformed mid");
    a.mid = std::string(value);
  } else if (name == "sctp-port") {
    uint16_t p = 0;
    if (!port(value, &p) || p == 0) return invalid("malformed sctp-port");
    a.sctpPort = p;
  } else if (name == "max-message-size") {
    uint64_t v = 0;
    if (!number(value, &v)) return invalid("malformed max-message-size");
    a.maxMessageSize = v;
  } else if (name == "sctpmap") {
    // Old form: "a=sctpmap:5000 webrtc-datachannel 1024".
    auto f = fields(value);
    uint16_t p = 0;
    if (f.empty() || !port(f[0], &p) || p == 0) return invalid("malformed sctpmap");
    if (!a.sctpPort) a.sctpPort = p;
  } else if (name == "candidate") {
    auto c = ParseCandidate(attr);
    if (!c.ok()) return c.error();
    // Both parts end up in the one section that WriteSDP writes, so they count together.
    if (candidates >= kMaxCandidates) return invalid("too many candidates");
    ++candidates;
    a.candidates.push_back(std::move(*c));
  }
  return {};
}

}  // namespace

std::string FormatCandidate(const Candidate& c) {
  std::string s = Format("candidate:%s %d %s %d %s %d typ %s", c.foundation, c.component, c.transport, c.priority,
                         c.address, c.port, c.type);
  // Either may come alone (RFC 8839 allows it); rport 0 with an address, as browsers write it.
  if (!c.relAddress.empty()) s += Format(" raddr %s", c.relAddress);
  if (!c.relAddress.empty() || c.relPort != 0) s += Format(" rport %d", c.relPort);
  return s;
}

Result<Candidate> ParseCandidate(std::string_view value) {
  constexpr std::string_view kPrefix = "candidate:";
  if (value.substr(0, kPrefix.size()) != kPrefix) return invalid("malformed candidate");
  auto f = fields(value.substr(kPrefix.size()));
  if (f.size() < 8 || f[6] != "typ") return invalid("malformed candidate");
  Candidate c;
  if (!token(f[0], 32) || !number(f[1], &c.component) || !number(f[3], &c.priority) || !port(f[5], &c.port) ||
      !token(f[2], 16) || !token(f[4], 255) || !token(f[7], 16)) {
    return invalid("malformed candidate");
  }
  c.foundation = std::string(f[0]);
  c.transport = lower(f[2]);
  c.address = std::string(f[4]);
  c.type = lower(f[7]);
  // Extensions come in name/value pairs; only the related address is of use.
  if ((f.size() - 8) % 2 != 0) return invalid("malformed candidate");
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (!token(f[i], 64) || !token(f[i + 1], 255)) return invalid("malformed candidate");
    if (f[i] == "raddr") {
      c.relAddress = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      if (!port(f[i + 1], &c.relPort)) return invalid("malformed candidate");
    }
  }
  return c;
}

std::string FormatFingerprint(const Fingerprint& f) {
  std::string s = f.algorithm + " ";
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < f.digest.size(); ++i) {
    if (i) s += ':';
    s += kHex[f.digest[i] >> 4];
    s += kHex[f.digest[i] & 15];
  }
  return s;
}

std::string WriteSDP(const SessionDescription& d) {
  const char* setup = d.setup == Setup::ActPass ? "actpass" : d.setup == Setup::Active ? "active" : "passive";
  uint64_t session = 0;
  randombytes_buf(&session, sizeof session);
  session &= 0x3fffffffffffffffULL;  // a positive 63-bit number, as RFC 4566 asks
  std::string s;
  s += "v=0\r\n";
  s += Format("o=- %d 2 IN IP4 127.0.0.1\r\n", session);
  s += "s=-\r\n";
  s += "t=0 0\r\n";
  s += Format("a=group:BUNDLE %s\r\n", d.mid);
  if (d.iceLite) s += "a=ice-lite\r\n";
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  s += "c=IN IP4 0.0.0.0\r\n";
  // No more than the reader takes (a real agent gathers far fewer).
  size_t n = std::min(d.candidates.size(), kMaxCandidates);
  for (size_t i = 0; i < n; ++i) s += "a=" + FormatCandidate(d.candidates[i]) + "\r\n";
  s += "a=end-of-candidates\r\n";
  s += Format("a=ice-ufrag:%s\r\n", d.iceUfrag);
  s += Format("a=ice-pwd:%s\r\n", d.icePwd);
  s += Format("a=fingerprint:%s\r\n", FormatFingerprint(d.fingerprint));
  s += Format("a=setup:%s\r\n", setup);
  s += Format("a=mid:%s\r\n", d.mid);
  s += Format("a=sctp-port:%d\r\n", d.sctpPort);
  s += Format("a=max-message-size:%d\r\n", d.maxMessageSize);
  return s;
}

Result<SessionDescription> ParseSDP(std::string_view text, bool isOffer) {
  if (text.size() > kMaxSDP) return invalid("too long");
  Attrs session, media;
  enum { kSession, kOurs, kOther } where = kSession;
  bool found = false, first = true;
  size_t pos = 0, candidates = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return invalid("malformed line");
    for (unsigned char c : line) {
      if (c < ' ' && c != '\t') return invalid("control character");
    }
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (first) {
      if (kind != 'v' || value != "0") return invalid("not a session description");
      first = false;
      continue;
    }
    if (kind == 'm') {
      if (found) {
        where = kOther;
        continue;
      }
      auto f = fields(value);
      if (f.size() < 4) return invalid("malformed media line");
      bool sctp = f[0] == "application" && f[2].find("SCTP") != std::string_view::npos;
      if (!sctp) {
        where = kOther;
        continue;
      }
      uint16_t p = 0;
      if (!port(f[1], &p)) return invalid("malformed media line");
      if (p == 0) return invalid("data channel rejected");
      where = kOurs;
      found = true;
      // Old form: the SCTP port stands in the format list.
      uint16_t legacy = 0;
      if (f[3] != "webrtc-datachannel" && port(f[3], &legacy) && legacy != 0) media.sctpPort = legacy;
      continue;
    }
    if (kind != 'a' || where == kOther) continue;
    QM_RETURN_IF_ERROR(readAttribute(value, where == kSession ? session : media, candidates));
  }
  if (first) return invalid("empty");
  if (!found) return invalid("no data channel section");

  SessionDescription d;
  auto pick = [](auto& m, auto& s) { return m ? m : s; };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  auto fp = pick(media.fingerprint, session.fingerprint);
  if (!ufrag || !pwd) return invalid("no ICE credentials");
  if (!fp) return invalid("no usable fingerprint");
  d.iceUfrag = *ufrag;
  d.icePwd = *pwd;
  d.fingerprint = *fp;
  d.iceLite = session.iceLite || media.iceLite;
  d.setup = pick(media.setup, session.setup).value_or(isOffer ? Setup::ActPass : Setup::Active);
  if (!isOffer && d.setup == Setup::ActPass) return invalid("answer offers both DTLS roles");
  if (media.mid) d.mid = *media.mid;
  d.sctpPort = pick(media.sctpPort, session.sctpPort).value_or(5000);
  d.maxMessageSize = pick(media.maxMessageSize, session.maxMessageSize).value_or(65536);
  d.candidates = std::move(media.candidates);
  for (auto& c : session.candidates) d.candidates.push_back(std::move(c));
  return d;
}

}  // namespace qm::rtc
