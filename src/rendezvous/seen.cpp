#include "rendezvous/seen.h"

#include <sodium.h>

#include <iterator>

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
  if (!keys_.insert(key).second) return false;
  byAge_.emplace_back(now, key);
  if (keys_.size() > kPurgeAbove) {
    while (!byAge_.empty() && now - byAge_.front().first > kMaxAge) {
      keys_.erase(byAge_.front().second);
      byAge_.pop_front();
    }
  }
  return true;
}

void SeenTable::Forget(const MessageKey& key) {
  if (keys_.erase(key) == 0) return;
  // Forgotten soon after it was seen: near the young end.
  for (auto it = byAge_.rbegin(); it != byAge_.rend(); ++it) {
    if (it->second == key) {
      byAge_.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace qm::rendezvous
