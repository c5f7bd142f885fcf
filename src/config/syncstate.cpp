#include <set>

#include "config/config.h"
#include "config/fileformat.h"
#include "config/filestore.h"

namespace qm::config {

namespace {

const Peer* lastWithID(const std::vector<Peer>& list, const std::string& id) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->ID == id) return &*it;
  }
  return nullptr;
}

}  // namespace

// Takes over what another process saved into the same per-user file. The computer's own
// settings are not taken (Reload does that for the password and input permission).
void Config::syncLocked() {
  if (machine_) return;
  auto now = statFile(path_);
  if (!now || *now == stamp_) return;
  auto content = readFile(path_);
  if (!content.ok()) return;
  auto f = decodeFile(content->data);
  if (!f.ok()) return;  // the stamp stays, so the next operation tries again
  stamp_ = content->stamp;
  takeUserState(*f);
}

SyncInfo Config::SyncState() {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  return SyncInfo{syncVersion_, syncBase_};
}

Result<bool> Config::ApplySync(const std::vector<Peer>& merged, const std::vector<Peer>& snapshot, int64_t version,
                               const std::map<std::string, std::string>& base,
                               const std::optional<std::string>& token) {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  if (machine_) return ErrSharedPeers;
  if (token && account_.Token != *token) return ErrAccountEnded;

  std::vector<Peer> next;
  std::set<std::string> placed;
  for (const Peer& cur : peers_) {
    const Peer* seen = lastWithID(snapshot, cur.ID);
    if (!seen || seen->Name != cur.Name || seen->Password != cur.Password) {
      next.push_back(cur);  // changed here during the round: this process's version wins
    } else if (const Peer* m = lastWithID(merged, cur.ID)) {
      next.push_back(*m);
    } else {
      continue;  // the merge deleted it
    }
    placed.insert(cur.ID);
  }
  for (const Peer& m : merged) {
    // New from another computer; one that was in the snapshot but is gone here was deleted here.
    if (placed.count(m.ID) || lastWithID(snapshot, m.ID)) continue;
    next.push_back(m);
  }
  bool changed = next != peers_;

  std::vector<Peer> oldPeers = std::move(peers_);
  int64_t oldVersion = syncVersion_;
  auto oldBase = std::move(syncBase_);
  peers_ = std::move(next);
  syncVersion_ = version;
  syncBase_ = base;
  if (Error err = saveLocked()) {
    peers_ = std::move(oldPeers);
    syncVersion_ = oldVersion;
    syncBase_ = std::move(oldBase);
    return err;
  }
  return changed;
}

}  // namespace qm::config
