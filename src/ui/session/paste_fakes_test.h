// The paste handler's and the file strip's collaborators, played by the tests: the session's
// keys, its transfers and the virtual-file clipboard, each recording what was asked of it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "clip/board.h"
#include "ui/session/paste.h"

namespace qm::ui::testing {

struct SentKey {
  uint16_t vk;
  bool down;
  bool operator==(const SentKey&) const = default;
};

// Keys as the viewer session keeps them: held once sent down, until sent up.
class FakeKeys final : public PasteKeys {
 public:
  const Signal& Done() const override { return done; }
  bool Held(std::initializer_list<uint16_t> vks) const override {
    std::lock_guard<std::mutex> lk(mu);
    for (uint16_t v : vks) {
      if (held.count(v)) return true;
    }
    return false;
  }
  void Key(uint16_t vk, uint16_t, bool down, bool) override {
    std::lock_guard<std::mutex> lk(mu);
    if (down) {
      held.insert(vk);
    } else {
      held.erase(vk);
    }
    sent.push_back({vk, down});
  }
  // What the user holds down on the other computer, before the keystroke.
  void Hold(std::initializer_list<uint16_t> vks) {
    std::lock_guard<std::mutex> lk(mu);
    held.insert(vks.begin(), vks.end());
  }
  void Release(uint16_t vk) {
    std::lock_guard<std::mutex> lk(mu);
    held.erase(vk);
  }
  std::vector<SentKey> Sent() {
    std::lock_guard<std::mutex> lk(mu);
    return sent;
  }

  Signal done;

 private:
  mutable std::mutex mu;
  std::set<uint16_t> held;
  std::vector<SentKey> sent;
};

// The session's transfers, set by the test.
class FakeFiles final : public SessionFiles {
 public:
  std::vector<files::Transfer> Transfers() const override {
    std::lock_guard<std::mutex> lk(mu);
    looks++;
    return list;
  }
  std::pair<proto::FileSet, bool> Offered() const override {
    std::lock_guard<std::mutex> lk(mu);
    return {standing, standing.Count > 0 && !offerHidden};
  }
  proto::FileSet Standing() const override {
    std::lock_guard<std::mutex> lk(mu);
    return standing;
  }
  void Fetch() override {
    std::lock_guard<std::mutex> lk(mu);
    fetches++;
    offerHidden = true;
  }
  Result<std::string> FetchFile(int index, const std::string& dir) override {
    std::lock_guard<std::mutex> lk(mu);
    fetched.push_back({index, dir});
    return dir + "/" + std::to_string(index);
  }
  void DismissOffer() override {
    std::lock_guard<std::mutex> lk(mu);
    offerHidden = true;
  }
  void Cancel(uint64_t id) override {
    std::lock_guard<std::mutex> lk(mu);
    cancelled.push_back(id);
    for (auto& t : list) {
      if (t.ID == id && t.State < files::StateDone) {
        t.State = files::StateCancelled;
        t.Err.clear();
      }
    }
  }
  void Dismiss(uint64_t id) override {
    std::lock_guard<std::mutex> lk(mu);
    dismissed.push_back(id);
    std::erase_if(list, [&](const files::Transfer& t) { return t.ID == id && t.State >= files::StateDone; });
  }
  Error SendFiles(const std::vector<std::string>& paths) override {
    std::lock_guard<std::mutex> lk(mu);
    sentFiles.push_back(paths);
    return sendErr;
  }
  Result<uint64_t> SendToPaste(const std::vector<std::string>& paths) override {
    std::lock_guard<std::mutex> lk(mu);
    toPaste.push_back(paths);
    if (sendErr) return sendErr;
    files::Transfer t;
    t.ID = ++lastID;
    t.Paste = true;
    t.Count = static_cast<int>(paths.size());
    t.Name = paths.empty() ? "" : paths[0].substr(paths[0].rfind('/') + 1);
    list.push_back(t);
    return t.ID;
  }
  Result<std::string> Staging() const override {
    if (staging.empty()) return Error::New("no staging folder");
    return staging;
  }

  // Changes the transfer with that id.
  void Update(uint64_t id, const std::function<void(files::Transfer&)>& fn) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& t : list) {
      if (t.ID == id) fn(t);
    }
  }
  template <class T>
  T Get(const T& field) {
    std::lock_guard<std::mutex> lk(mu);
    return field;
  }

  mutable std::mutex mu;
  mutable std::atomic<int> looks{0};  // calls of Transfers
  std::vector<files::Transfer> list;
  proto::FileSet standing;
  bool offerHidden = false;
  int fetches = 0;
  std::vector<std::pair<int, std::string>> fetched;
  std::vector<uint64_t> cancelled, dismissed;
  std::vector<std::vector<std::string>> sentFiles, toPaste;
  Error sendErr;
  uint64_t lastID = 0;
  std::string staging = "/staging";
};

// A clipboard whose change number the test moves.
class NumberBoard final : public clip::Board {
 public:
  std::optional<std::string> ReadText() override { return std::nullopt; }
  uint32_t Seq() override { return seq; }
  Error WriteText(const std::string&) override { return Error::New("not here"); }
  std::atomic<uint32_t> seq{1};
};

// The virtual-file clipboard, recording the offers.
class FakeVirtual final : public PasteBoard {
 public:
  struct State {
    std::mutex mu;
    std::vector<std::vector<clip::VirtualFile>> offers;
    clip::Virtual::Open open;
    int withdrawals = 0;
    int closes = 0;
    Error fail;
  };
  explicit FakeVirtual(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Close() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->closes++;
  }
  Error Offer(const std::vector<clip::VirtualFile>& files, clip::Virtual::Open open) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->fail) return s_->fail;
    s_->offers.push_back(files);
    s_->open = std::move(open);
    return {};
  }
  void Withdraw() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->withdrawals++;
  }

 private:
  std::shared_ptr<State> s_;
};

// A transfer as the Manager lists it.
inline files::Transfer tr(bool incoming, files::State state, int count, const std::string& name, int64_t total = 0,
                          int64_t done = 0, double rate = 0) {
  files::Transfer t;
  t.ID = 1;
  t.Incoming = incoming;
  t.State = state;
  t.Count = count;
  t.Name = name;
  t.Total = total;
  t.Done = done;
  t.Rate = rate;
  return t;
}

}  // namespace qm::ui::testing
