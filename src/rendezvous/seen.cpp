#include "rendezvous/seen.h"

#include <sodium.h>

#include "rendezvous/random.h"

namespace qm::rendezvous {

MessageKey KeyOf(std::string_view topic, std::span<const uint8_t> payload) {
  InitSodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(topic.data()), topic.size());
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, payload.data(), payload.size());
  MessageKey key;
  crypto_hash_sha256_final(&st, key.data());
  return key;
}

bool SeenTable::FirstSight(const MessageKey& key, TimePoint now) {
  if (!seen_.emplace(key, now).second) return false;
  if (seen_.size() > kPurgeAbove) {
    std::erase_if(seen_, [&](const auto& e) { return now - e.second > kMaxAge; });
  }
  return true;
}

}  // namespace qm::rendezvous
