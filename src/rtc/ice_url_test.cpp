#include "rtc/ice_url.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace qm::rtc {
namespace {

TEST(IceURLTest, Forms) {
  struct Case {
    const char* url;
    IceURL::Kind kind;
    IceURL::Transport transport;
    const char* host;
    uint16_t port;
  };
  using K = IceURL::Kind;
  using T = IceURL::Transport;
  for (const Case& c : std::vector<Case>{
           {"stun:stun.example.org", K::Stun, T::UDP, "stun.example.org", 3478},
           {"stun:127.0.0.1:19302", K::Stun, T::UDP, "127.0.0.1", 19302},
           {"stuns:127.0.0.1", K::Stun, T::TLS, "127.0.0.1", 5349},
           {"turn:127.0.0.1:3479", K::Turn, T::UDP, "127.0.0.1", 3479},
           {"turn:127.0.0.1?transport=tcp", K::Turn, T::TCP, "127.0.0.1", 3478},
           {"turn:[::1]:3480?transport=udp", K::Turn, T::UDP, "::1", 3480},
           {"turns:relay.example.org?transport=tcp", K::Turn, T::TLS, "relay.example.org", 5349},
           {"turns:127.0.0.1:443", K::Turn, T::TLS, "127.0.0.1", 443},
       }) {
    auto u = ParseIceURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().Message();
    EXPECT_EQ(u->kind, c.kind) << c.url;
    EXPECT_EQ(u->transport, c.transport) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
  for (const char* bad : {"", "stun", "http://x", "stun:", "stun:host:0", "stun:host:70000", "stun:host:x",
                          "stun:host?transport=udp", "turn:host?transport=sctp", "turns:host?transport=udp",
                          "turn:[::1", "turn:[::1]x", "turn:ho st", "turn:host/path"}) {
    auto u = ParseIceURL(bad);
    EXPECT_FALSE(u.ok()) << bad;
    if (!u.ok()) {
      EXPECT_EQ(u.error().Message(), std::string("rtc: invalid ICE server URL ") + Quote(bad));
    }
  }
}

}  // namespace
}  // namespace qm::rtc
