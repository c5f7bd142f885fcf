#include "files/manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "base/thread.h"
#include "files/manager_impl.h"
#include "files/names.h"
#include "files/paths.h"

namespace qm::files {

const Error ErrCancelled = Error::New("cancelled");
const Error ErrConnectionEnded = Error::New("the connection ended");

namespace {

constexpr size_t kMaxSetNames = 8;      // names kept of a received announcement
constexpr size_t kShownNames = 5;       // names sent in an announcement
constexpr size_t kMaxSetEntries = 2000;  // file entries in an announcement

}  // namespace

ManagerImpl::ManagerImpl(Options opts, Timeouts times) : o(std::move(opts)), t(times) {
  access = o.Access ? o.Access : Own();
}

std::unique_ptr<Manager> Manager::New(Options o, Timeouts t) {
  auto impl = std::make_unique<ManagerImpl>(std::move(o), t);
  ManagerImpl* m = impl.get();
  // Without the sender nothing queued would go, without the replier no refusal or answer
  // that Handle passes on: such a Manager takes no work. The sweep may be missed: the next
  // Manager sweeps.
  if (!m->tasks.Go([m] { m->sender(); }) || !m->tasks.Go([m] { m->replier(); })) m->broken = ErrNoThread;
  else (void)m->tasks.Go([m] { m->cleanStaging(); });
  return std::unique_ptr<Manager>(new Manager(std::move(impl)));
}

Error Manager::Err() const { return impl_->broken; }

Manager::Manager(std::unique_ptr<ManagerImpl> impl) : impl_(std::move(impl)) {}

Manager::~Manager() {
  impl_->quit.Close();
  impl_->tasks.Wait();
}

void ManagerImpl::changed() {
  if (o.OnChange) o.OnChange();
}

Error ManagerImpl::send(std::span<const uint8_t> msg) {
  if (!o.Send) return ErrConnectionEnded;
  return o.Send(msg);
}

void ManagerImpl::sendSoon(Bytes msg) {
  // Dropped only when the other computer floods us faster than what we send drains.
  replies.TryPut(std::move(msg));
}

void ManagerImpl::replier() {
  while (WaitAny({&done, &replies}) != 0) {
    if (auto msg = replies.TryGet()) send(*msg);
  }
}

bool ManagerImpl::allowed() { return !o.Allowed || o.Allowed(); }

std::shared_ptr<batch> ManagerImpl::newBatchLocked(bool incoming, int count, int64_t total) {
  auto b = std::make_shared<batch>();
  b->id = ++nextBatch;
  b->incoming = incoming;
  b->count = count;
  b->total = total;
  b->mark = SteadyClock::now();
  batches.push_back(b);
  return b;
}

void ManagerImpl::finish(const std::shared_ptr<batch>& b, State state, const std::string& err) {
  bool now;
  {
    std::lock_guard<std::mutex> lk(mu);
    now = finishLocked(b, state, err);
  }
  if (now) finished(b, state);
}

bool ManagerImpl::finishLocked(const std::shared_ptr<batch>& b, State state, const std::string& err) {
  if (final(b->state)) return false;
  b->state = state;
  b->err = err;
  b->rate = 0;
  if (b->incoming && b->wire != 0) {
    auto it = inBatches.find(b->wire);
    if (it != inBatches.end() && it->second == b) inBatches.erase(it);
    if (state != StateDone) dead.insert(b->wire);
  }
  for (auto it = asked.begin(); it != asked.end();) {
    it = it->second == b ? asked.erase(it) : std::next(it);
  }
  return true;
}

void ManagerImpl::finished(const std::shared_ptr<batch>& b, State state) {
  b->ended.Close();
  if (state != StateDone) b->stop.Close();
  changed();
}

void ManagerImpl::progress(const std::shared_ptr<batch>& b, int64_t n) {
  bool updated = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    b->done += n;
    TimePoint now = SteadyClock::now();
    double secs = std::chrono::duration<double>(now - b->mark).count();
    if (secs >= 0.25) {
      double r = static_cast<double>(b->done - b->markDone) / secs;
      b->rate = b->rate == 0 ? r : 0.6 * b->rate + 0.4 * r;
      b->mark = now;
      b->markDone = b->done;
      updated = true;
    }
  }
  if (updated) changed();
}

void Manager::Handle(std::span<const uint8_t> msg) { impl_->handle(msg); }

void ManagerImpl::handle(std::span<const uint8_t> msg) {
  if (msg.empty()) return;
  uint32_t id = 0;
  std::string_view text;
  switch (msg[0]) {
    case proto::type::FileOffer: {
      proto::FileOffer f;
      if (proto::ParseJSON(msg, &f)) offered(f);
      return;
    }
    case proto::type::FileAccept: {
      if (!proto::ParseFileID(msg, &id)) return;
      std::lock_guard<std::mutex> lk(mu);
      if (out && out->id == id) out->accept.Close();
      return;
    }
    case proto::type::FileChunk:
      if (msg.size() <= proto::kFileHead || !proto::ParseFileID(msg, &id)) return;
      piece(id, Bytes(msg.begin() + proto::kFileHead, msg.end()));
      return;
    case proto::type::FileAck: {
      int64_t n = 0;
      if (!proto::ParseFileAck(msg, &id, &n)) return;
      std::shared_ptr<outFile> f;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (out && out->id == id) f = out;
      }
      if (!f) return;
      int64_t cur = f->acked.load();
      while (n > cur && !f->acked.compare_exchange_weak(cur, n)) {
      }
      return;
    }
    case proto::type::FileEnd:
      if (proto::ParseFileID(msg, &id)) piece(id, Bytes());
      return;
    case proto::type::FileDone: {
      if (!proto::ParseFileID(msg, &id, &text)) return;
      std::lock_guard<std::mutex> lk(mu);
      if (out && out->id == id) out->done.TryPut(std::string(text));
      return;
    }
    case proto::type::FileCancel: {
      uint8_t side = 0;
      std::string reason;
      if (!proto::ParseFileCancel(msg, &side, &id, &reason)) return;
      std::lock_guard<std::mutex> lk(mu);
      if (side == proto::kToSender) {
        if (out && out->id == id) out->refuse.TryPut(std::move(reason));
      } else if (auto it = in.find(id); it != in.end()) {
        it->second->abort.TryPut(std::move(reason));
      }
      return;
    }
    case proto::type::FileSet: {
      if (o.Unasked) return;
      proto::FileSet s;
      if (!proto::ParseJSON(msg, &s)) return;
      if (s.Count < 1 || s.Count > kMaxFiles || s.Total < 0) s = proto::FileSet{};
      if (s.Names.size() > kMaxSetNames) s.Names.resize(kMaxSetNames);
      if (s.Files.size() != static_cast<size_t>(s.Count) || s.Files.size() > kMaxSetEntries) s.Files.clear();
      {
        std::lock_guard<std::mutex> lk(mu);
        standing = std::move(s);
        offerHidden = false;
      }
      changed();
      return;
    }
    case proto::type::FileGet: {
      proto::FileGet g;
      if (proto::ParseJSON(msg, &g)) asking(g.Ask, g.Set, g.Index);
      return;
    }
    case proto::type::FilePasted: {
      if (!proto::ParseFileID(msg, &id, &text)) return;
      {
        std::lock_guard<std::mutex> lk(mu);
        for (auto& b : batches) {
          if (b->incoming || !b->paste || b->wire != id) continue;
          b->pasted = text.empty();
          b->pasteErr = std::string(text);
        }
      }
      changed();
      return;
    }
    default:
      return;
  }
}

void Manager::Announce(const std::vector<std::string>& paths) {
  ManagerImpl& m = *impl_;
  Expansion x;
  if (!paths.empty() && m.allowed()) {
    Error err = m.access->As([&]() -> Error {
      auto r = expand(paths);
      if (!r.ok()) return r.error();
      x = std::move(*r);
      return {};
    });
    if (err) {
      m.o.Logf("files: the copied files are not offered: %v", err);
      return;
    }
  }
  proto::FileSet set;
  {
    std::lock_guard<std::mutex> lk(m.mu);
    if (!x.items.empty()) {
      m.annSet = ++m.nextSet;
      set.Set = m.annSet;
      set.Names.assign(x.names.begin(), x.names.begin() + std::min(x.names.size(), kShownNames));
      set.Count = static_cast<int64_t>(x.items.size());
      set.Total = x.total;
      if (x.items.size() <= kMaxSetEntries) {
        for (const auto& it : x.items) set.Files.push_back({it.Name, it.Size});
      }
      m.annItems = std::move(x.items);
      m.annTotal = x.total;
    } else if (m.annSet != 0) {
      m.annSet = 0;
      m.annItems.clear();
      m.annTotal = 0;
    } else {
      return;
    }
  }
  m.send(proto::JSON(proto::type::FileSet, set));
}

void ManagerImpl::asking(uint32_t ask, uint32_t set, int64_t index) {
  std::vector<Item> items;
  int64_t total = 0;
  bool valid = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    valid = set != 0 && set == annSet && index < static_cast<int64_t>(annItems.size());
    if (valid && index >= 0) {
      items.push_back(annItems[index]);
      total = annItems[index].Size;
    } else if (valid) {
      items = annItems;
      total = annTotal;
    }
  }
  if (!valid || !allowed()) {
    proto::FileOffer abort;
    abort.Ask = ask;
    abort.Abort = "those files are no longer on offer";
    sendSoon(proto::JSON(proto::type::FileOffer, abort));
    return;
  }
  (void)enqueue(std::move(items), total, ask, false);
}

proto::FileSet Manager::Standing() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->standing;
}

std::pair<proto::FileSet, bool> Manager::Offered() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return {impl_->standing, impl_->standing.Count > 0 && !impl_->offerHidden};
}

void Manager::DismissOffer() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->offerHidden = true;
  }
  impl_->changed();
}

proto::FileGet ManagerImpl::askLocked(int64_t index, int count, int64_t total, std::shared_ptr<batch>* b) {
  *b = newBatchLocked(true, count, total);
  uint32_t a = ++nextAsk;
  asked[a] = *b;
  return proto::FileGet{a, standing.Set, index};
}

void ManagerImpl::answerOrFail(std::shared_ptr<batch> b) {
  int k = WaitAny({&done, &b->ended}, After(t.Answer));
  if (k == 0) {
    // A request made as the connection ends would otherwise wait for ever.
    finish(b, StateFailed, ErrConnectionEnded.Message());
    return;
  }
  if (k != -1) return;
  bool waiting;
  {
    std::lock_guard<std::mutex> lk(mu);
    waiting = b->state == StateWaiting;
  }
  if (waiting) finish(b, StateFailed, "the other computer did not send the files");
}

void Manager::Fetch() {
  ManagerImpl& m = *impl_;
  std::shared_ptr<batch> b;
  proto::FileGet get;
  {
    std::lock_guard<std::mutex> lk(m.mu);
    if (m.standing.Count <= 0 || m.offerHidden) return;
    m.offerHidden = true;
    get = m.askLocked(-1, static_cast<int>(m.standing.Count), m.standing.Total, &b);
    b->name = m.standing.Names.empty() ? "" : m.standing.Names[0];
  }
  // Asked only once something waits for the answer: a request that nothing watched would wait
  // for ever when its files never come.
  if (m.broken || !m.tasks.Go([&m, b] { m.answerOrFail(b); })) {
    m.finish(b, StateFailed, ErrNoThread.Message());
    return;
  }
  m.changed();
  m.send(proto::JSON(proto::type::FileGet, get));
}

Result<std::string> Manager::FetchFile(int index, const std::string& dir) {
  ManagerImpl& m = *impl_;
  std::shared_ptr<batch> b;
  proto::FileGet get;
  {
    std::lock_guard<std::mutex> lk(m.mu);
    if (index < 0 || static_cast<size_t>(index) >= m.standing.Files.size()) {
      return Error::New("that file is no longer on offer");
    }
    const proto::FileEntry& e = m.standing.Files[index];
    get = m.askLocked(index, 1, e.Size, &b);
    b->paste = true;
    b->flat = true;
    b->dir = dir;
    b->name = baseName(e.Name);
  }
  if (m.broken) {
    m.finish(b, StateFailed, m.broken.Message());
    return m.broken;
  }
  m.changed();
  m.send(proto::JSON(proto::type::FileGet, get));
  // The caller waits anyway, so the answer is waited for here and needs no thread.
  m.answerOrFail(b);
  b->ended.Wait();
  std::lock_guard<std::mutex> lk(m.mu);
  if (b->state == StateDone && !b->placed.empty()) return b->placed.front();
  return Error::New(b->err.empty() ? ErrCancelled.Message() : b->err);
}

Result<std::string> Manager::Staging() const { return impl_->access->Staging(); }

bool Manager::Staged(const std::vector<std::string>& paths) const {
  if (paths.empty()) return false;
  auto staging = impl_->access->Staging();
  if (!staging.ok()) return false;
  std::string prefix = cleanPath(*staging) + "/";
  for (const auto& p : paths) {
    if (cleanPath(p).rfind(prefix, 0) != 0) return false;
  }
  return true;
}

std::vector<Transfer> Manager::Transfers() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<Transfer> list;
  list.reserve(impl_->batches.size());
  for (const auto& b : impl_->batches) {
    list.push_back(Transfer{b->id, b->incoming, b->state, b->count, b->finished, b->name, b->total, b->done, b->rate,
                            b->err, b->folder, b->paste, b->pasted, b->pasteErr, b->placed});
  }
  return list;
}

void Manager::Cancel(uint64_t id) {
  std::shared_ptr<batch> b;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& x : impl_->batches) {
      if (x->id == id) b = x;
    }
  }
  if (!b) return;
  b->stop.Close();
  impl_->finish(b, StateCancelled, "");
}

void Manager::Dismiss(uint64_t id) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& list = impl_->batches;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->id == id) {
        if (final((*it)->state)) list.erase(it);
        break;
      }
    }
  }
  impl_->changed();
}

void ManagerImpl::cleanStaging() {
  auto dir = access->Staging();
  if (!dir.ok()) return;
  access->As([&]() -> Error {
    DIR* d = ::opendir(dir->c_str());
    if (!d) return {};
    std::vector<std::string> old;
    auto cutoff = std::chrono::system_clock::now() - t.StagingAge;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string path = joinPath(*dir, n);
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      if (mtime < cutoff) old.push_back(path);
    }
    ::closedir(d);
    for (const auto& p : old) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);  // links inside are removed, never followed
    }
    return {};
  });
}

}  // namespace qm::files
