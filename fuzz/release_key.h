// The fixed release key that the notice seeds are signed with and the notice target checks
// them with, so the fuzzer starts from notices whose signature holds.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "release/publish.h"

namespace qm::fuzz {

inline const Bytes& ReleaseSeed() {
  static const Bytes seed(32, 0x51);
  return seed;
}

inline const Bytes& ReleaseKey() {
  static const Bytes key = [] {
    auto pair = release::KeyPairFromSeed(ReleaseSeed());
    if (!pair.ok()) std::abort();
    auto k = release::ParsePublicKey(pair->Public);
    if (!k.ok()) std::abort();
    return *k;
  }();
  return key;
}

}  // namespace qm::fuzz
