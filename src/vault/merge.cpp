#include <sodium.h>

#include <set>
#include <unordered_map>

#include "vault/vault.h"

namespace qm::vault {

namespace {

using Index = std::unordered_map<std::string, const Entry*>;

// Of two entries with one ID the later wins.
Index indexByID(const std::vector<Entry>& list) {
  Index idx;
  for (const Entry& e : list) idx[e.ID] = &e;
  return idx;
}

const Entry* find(const Index& idx, const std::string& id) {
  auto it = idx.find(id);
  return it == idx.end() ? nullptr : it->second;
}

}  // namespace

std::string Digest(const Entry& e, const Key& key) {
  static constexpr uint8_t zero = 0;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (const std::string* part : {&e.ID, &e.Name, &e.Password}) {
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(part->data()), part->size());
    crypto_auth_hmacsha256_update(&st, &zero, 1);
  }
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, mac);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = hex[mac[i] >> 4];
    out[2 * i + 1] = hex[mac[i] & 15];
  }
  return out;
}

Digests Base(const std::vector<Entry>& entries, const Key& key) {
  Digests d;
  for (const Entry& e : entries) d[e.ID] = Digest(e, key);
  return d;
}

bool Same(const std::vector<Entry>& a, const std::vector<Entry>& b, const Key& key) {
  if (a.size() != b.size()) return false;
  std::set<std::pair<std::string, std::string>> have;
  for (const Entry& e : a) have.emplace(e.ID, Digest(e, key));
  for (const Entry& e : b) {
    if (!have.count({e.ID, Digest(e, key)})) return false;
  }
  return true;
}

std::vector<Entry> Merge(const Digests* base, const std::vector<Entry>& local, const std::vector<Entry>& remote,
                         const Key& key) {
  Index L = indexByID(local), R = indexByID(remote);
  std::vector<Entry> out;
  std::set<std::string> decided;
  auto decide = [&](const std::string& id) {
    if (!decided.insert(id).second) return;
    const Entry* l = find(L, id);
    const Entry* r = find(R, id);
    std::string b;
    if (base) {
      auto it = base->find(id);
      if (it != base->end()) b = it->second;
    }
    std::string dl = l ? Digest(*l, key) : "", dr = r ? Digest(*r, key) : "";
    bool localChanged = dl != b, remoteChanged = dr != b;
    const Entry* pick;
    if (!localChanged && !remoteChanged) pick = l;
    else if (!remoteChanged) pick = l;  // nothing when deleted here
    else if (!localChanged) pick = r;   // nothing when deleted there
    else if (!r) pick = l;              // a change here beats a deletion there
    else if (!l) pick = r;              // and a change there one here
    else if (l->Modified != r->Modified) pick = l->Modified > r->Modified ? l : r;
    else pick = dl == dr ? l : r;
    if (pick) out.push_back(*pick);
  };
  for (const Entry& e : local) decide(e.ID);
  for (const Entry& e : remote) decide(e.ID);
  return out;
}

}  // namespace qm::vault
