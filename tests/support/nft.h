// Test support: a table of nftables rules of the test's own inside the test network namespace,
// deleted again when the object goes. Tests use it to make a path go silent (datagrams
// dropped on arrival, so the sender sees no error) and to put a NAT in front of a server.
// Every rule names the ports of the test's own sockets or servers, so tests that run at the
// same time in the namespace are not touched.
#pragma once

#include <string>
#include <vector>

namespace qm::test {

class NftTable {
 public:
  // `family`: "inet" or "ip"; `body`: the chains of the table in nft's own syntax.
  NftTable(const std::string& family, const std::string& body);
  ~NftTable();
  NftTable(const NftTable&) = delete;
  NftTable& operator=(const NftTable&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::string family_, name_;
  bool ok_ = false;
  std::string error_;
};

// Drops every UDP datagram that arrives from or for one of `ports`.
std::string DropUDP(const std::vector<int>& ports);

// Rewrites the source of UDP datagrams for `port` to `address` and a port of `from`..`to`:
// a NAT between the clients and that server, whose answers report the rewritten source.
std::string NatUDPTo(int port, const std::string& address, int from, int to);

}  // namespace qm::test
