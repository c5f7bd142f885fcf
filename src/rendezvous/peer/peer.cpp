// A listening host in a process of its own, for tests that span two processes:
//   rendezvous_peer <broker-url> <trust-store-or-""> <private-key-base64> <password> <folder>
// answers an offer that brings <password> with the text of <folder>/answer.sdp after writing
// the offer's SDP to <folder>/offer.sdp, refuses others as "bad_password", prints "listening"
// once subscribed, and ends on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/bytes.h"
#include "rendezvous/bus.h"
#include "rendezvous/handshake.h"

using namespace qm;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: rendezvous_peer broker trust-store private-key password folder\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it

  auto priv = Base64Decode(argv[3]);
  if (!priv.ok()) return 2;
  auto id = identity::FromPrivate(*priv);
  if (!id.ok()) return 2;
  std::string password = argv[4], folder = argv[5];

  auto bus = rendezvous::NewBus({argv[1]}, Logf([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }),
                                rendezvous::BusOptions{.TrustStore = argv[2]});
  if (bus->WaitConnected(Context::Background().WithTimeout(std::chrono::seconds(20)))) return 1;
  auto unlisten = rendezvous::Listen(*bus, *id, [&](const rendezvous::Offer& o) -> Result<std::string> {
    if (o.Password != password) return rendezvous::Reject("bad_password");
    std::ofstream(folder + "/offer.sdp", std::ios::binary) << o.SDP;
    std::stringstream answer;
    answer << std::ifstream(folder + "/answer.sdp", std::ios::binary).rdbuf();
    return answer.str();
  });
  std::printf("listening\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  unlisten();
  bus->Close();
  return 0;
}
