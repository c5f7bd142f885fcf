#include "rtc/ice_url.h"

#include <charconv>

#include "base/format.h"

namespace qm::rtc {

Result<IceURL> ParseIceURL(std::string_view url) {
  auto bad = [&] { return Errorf("rtc: invalid ICE server URL %q", url); };
  IceURL u;
  bool secure = false;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view scheme = url.substr(0, colon), rest = url.substr(colon + 1);
  if (scheme == "stun") {
    u.kind = IceURL::Kind::Stun;
  } else if (scheme == "stuns") {
    u.kind = IceURL::Kind::Stun;
    secure = true;
  } else if (scheme == "turn") {
    u.kind = IceURL::Kind::Turn;
  } else if (scheme == "turns") {
    u.kind = IceURL::Kind::Turn;
    secure = true;
  } else {
    return bad();
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, portText;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad();
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      portText = after.substr(1);
    }
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    portText = rest.substr(c + 1);
  }
  if (host.empty() || host.size() > 253) return bad();
  for (char ch : host) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '-' || ch == ':' || ch == '_';
    if (!ok) return bad();
  }
  u.host = std::string(host);
  u.port = secure ? 5349 : 3478;
  if (!portText.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    if (ec != std::errc() || p != portText.data() + portText.size() || v == 0 || v > 65535) return bad();
    u.port = static_cast<uint16_t>(v);
  }
  if (!query.empty()) {
    if (u.kind != IceURL::Kind::Turn) return bad();
    if (query == "transport=udp") {
      if (secure) return bad();
      u.transport = IceURL::Transport::UDP;
    } else if (query == "transport=tcp") {
      u.transport = IceURL::Transport::TCP;
    } else {
      return bad();
    }
  }
  if (secure) u.transport = IceURL::Transport::TLS;
  return u;
}

}  // namespace qm::rtc
