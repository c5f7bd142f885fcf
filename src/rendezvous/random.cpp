#include "rendezvous/random.h"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace qm::rendezvous {

void InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

std::string RandomHex(size_t n) {
  InitSodium();
  std::vector<unsigned char> b(n);
  randombytes_buf(b.data(), n);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (unsigned char v : b) {
    s += hex[v >> 4];
    s += hex[v & 15];
  }
  return s;
}

}  // namespace qm::rendezvous
