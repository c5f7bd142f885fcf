#include "rendezvous/pending.h"

#include "rendezvous/random.h"

namespace qm::rendezvous {

std::optional<std::string> PendingTable::Add(const std::string& sid, const identity::Key& viewerPub) {
  std::string challenge = RandomHex(16);
  std::lock_guard<std::mutex> lk(m_);
  TimePoint now = clock_.Now();
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
  if (entries_.size() >= kCapacity) return std::nullopt;
  Entry& e = entries_[sid];
  e.challenge = challenge;
  e.viewerPub = viewerPub;
  e.expires = now + kLifetime;
  e.serial = nextSerial_++;
  return challenge;
}

std::optional<PendingTable::Entry> PendingTable::Find(const std::string& sid) const {
  std::lock_guard<std::mutex> lk(m_);
  auto it = entries_.find(sid);
  if (it == entries_.end() || it->second.expires <= clock_.Now()) return std::nullopt;
  return it->second;
}

bool PendingTable::Take(const std::string& sid, uint64_t serial) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = entries_.find(sid);
  if (it == entries_.end() || it->second.serial != serial) return false;
  entries_.erase(it);
  return true;
}

size_t PendingTable::Size() const {
  std::lock_guard<std::mutex> lk(m_);
  return entries_.size();
}

}  // namespace qm::rendezvous
