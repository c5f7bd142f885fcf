#include "support/nft.h"

#include <unistd.h>

#include <atomic>

#include "support/process.h"

namespace qm::test {
namespace {

std::string portSet(const std::vector<int>& ports) {
  std::string s = "{ ";
  for (size_t i = 0; i < ports.size(); ++i) s += (i ? ", " : "") + std::to_string(ports[i]);
  return s + " }";
}

}  // namespace

NftTable::NftTable(const std::string& family, const std::string& body) : family_(family) {
  static std::atomic<int> next{0};
  name_ = "qmtest_" + std::to_string(getpid()) + "_" + std::to_string(next++);
  RunResult r = RunProgram({"nft", "-f", "-"}, {}, "table " + family_ + " " + name_ + " {\n" + body + "\n}\n");
  ok_ = r.status == 0;
  if (!ok_) error_ = "nft: status " + std::to_string(r.status) + ": " + r.err;
}

NftTable::~NftTable() {
  if (ok_) RunProgram({"nft", "delete", "table", family_, name_});
}

std::string DropUDP(const std::vector<int>& ports) {
  // On arrival rather than on the way out: a dropped output datagram fails its sendto with
  // EPERM, which a silent network never does.
  return "chain in { type filter hook input priority 0; udp sport " + portSet(ports) + " drop; udp dport " +
         portSet(ports) + " drop; }";
}

std::string NatUDPTo(int port, const std::string& address, int from, int to) {
  return "chain post { type nat hook postrouting priority 100; udp dport " + std::to_string(port) + " snat to " +
         address + ":" + std::to_string(from) + "-" + std::to_string(to) + "; }";
}

}  // namespace qm::test
