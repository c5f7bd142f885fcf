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
  enum class Wake { Ended, Reply };
  while (FirstReady<Wake>({{Wake::Ended, &done}, {Wake::Reply, &replies}}) == Wake::Reply) {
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
  live(*b).mark = SteadyClock::now();
  batches.push_back(b);
  return b;
}

void ManagerImpl::finish(const std::shared_ptr<batch>& b, State state, const std::string& err) {
  bool now;
  {
    MutexLock lk(mu);
    now = finishLocked(b, state, err);
  }
  if (now) finished(b, state);
}

bool ManagerImpl::finishLocked(const std::shared_ptr<batch>& b, State state, const std::string& err) {
  batch::Live& s = live(*b);
  if (final(s.state)) return false;
  s.state = state;
  s.err = err;
  s.rate = 0;
  if (b->incoming && s.wire != 0) {
    auto it = incoming.batches.find(s.wire);
    if (it != incoming.batches.end() && it->second == b) incoming.batches.erase(it);
    if (state != StateDone) incoming.dead.insert(s.wire);
  }
  auto& asked = offer.asked;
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
    MutexLock lk(mu);
    batch::Live& s = live(*b);
    s.done += n;
    TimePoint now = SteadyClock::now();
    double secs = std::chrono::duration<double>(now - s.mark).count();
    if (secs >= 0.25) {
      double r = static_cast<double>(s.done - s.markDone) / secs;
      s.rate = s.rate == 0 ? r : 0.6 * s.rate + 0.4 * r;
      s.mark = now;
      s.markDone = s.done;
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
      MutexLock lk(mu);
      if (const auto& out = outgoing.out; out && out->id == id) out->accept.Close();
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
        MutexLock lk(mu);
        if (outgoing.out && outgoing.out->id == id) f = outgoing.out;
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
      MutexLock lk(mu);
      if (const auto& out = outgoing.out; out && out->id == id) out->done.TryPut(std::string(text));
      return;
    }
    case proto::type::FileCancel: {
      uint8_t side = 0;
      std::string reason;
      if (!proto::ParseFileCancel(msg, &side, &id, &reason)) return;
      MutexLock lk(mu);
      if (side == proto::kToSender) {
        if (const auto& out = outgoing.out; out && out->id == id) out->refuse.TryPut(std::move(reason));
      } else if (auto it = incoming.files.find(id); it != incoming.files.end()) {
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
        MutexLock lk(mu);
        offer.standing = std::move(s);
        offer.hidden = false;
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
        MutexLock lk(mu);
        for (auto& b : batches) {
          batch::Live& s = live(*b);
          if (b->incoming || !b->paste || s.wire != id) continue;
          s.pasted = text.empty();
          s.pasteErr = std::string(text);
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
    MutexLock lk(m.mu);
    auto& ours = m.announced;
    if (!x.items.empty()) {
      ours.set = ++ours.nextSet;
      set.Set = ours.set;
      set.Names.assign(x.names.begin(), x.names.begin() + std::min(x.names.size(), kShownNames));
      set.Count = static_cast<int64_t>(x.items.size());
      set.Total = x.total;
      if (x.items.size() <= kMaxSetEntries) {
        for (const auto& it : x.items) set.Files.push_back({it.Name, it.Size});
      }
      ours.items = std::move(x.items);
      ours.total = x.total;
    } else if (ours.set != 0) {
      ours.set = 0;
      ours.items.clear();
      ours.total = 0;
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
    MutexLock lk(mu);
    const Announcement& ours = announced;
    valid = set != 0 && set == ours.set && index < static_cast<int64_t>(ours.items.size());
    if (valid && index >= 0) {
      items.push_back(ours.items[index]);
      total = ours.items[index].Size;
    } else if (valid) {
      items = ours.items;
      total = ours.total;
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
  ManagerImpl& m = *impl_;
  MutexLock lk(m.mu);
  return m.offer.standing;
}

std::pair<proto::FileSet, bool> Manager::Offered() const {
  ManagerImpl& m = *impl_;
  MutexLock lk(m.mu);
  return {m.offer.standing, m.offer.standing.Count > 0 && !m.offer.hidden};
}

void Manager::DismissOffer() {
  ManagerImpl& m = *impl_;
  {
    MutexLock lk(m.mu);
    m.offer.hidden = true;
  }
  m.changed();
}

proto::FileGet ManagerImpl::askLocked(int64_t index, int count, int64_t total, std::shared_ptr<batch>* b) {
  *b = newBatchLocked(true, count, total);
  uint32_t a = ++offer.nextAsk;
  offer.asked[a] = *b;
  return proto::FileGet{a, offer.standing.Set, index};
}

void ManagerImpl::answerOrFail(std::shared_ptr<batch> b) {
  enum class Wake { ConnectionEnded, BatchEnded, NoAnswer };
  switch (FirstReady({{Wake::ConnectionEnded, &done}, {Wake::BatchEnded, &b->ended}}, After(t.Answer),
                     Wake::NoAnswer)) {
    case Wake::ConnectionEnded:
      // A request made as the connection ends would otherwise wait for ever.
      finish(b, StateFailed, ErrConnectionEnded.Message());
      return;
    case Wake::BatchEnded:
      return;
    case Wake::NoAnswer:
      break;
  }
  bool waiting;
  {
    MutexLock lk(mu);
    waiting = live(*b).state == StateWaiting;
  }
  if (waiting) finish(b, StateFailed, "the other computer did not send the files");
}

void Manager::Fetch() {
  ManagerImpl& m = *impl_;
  std::shared_ptr<batch> b;
  proto::FileGet get;
  {
    MutexLock lk(m.mu);
    const proto::FileSet& standing = m.offer.standing;
    if (standing.Count <= 0 || m.offer.hidden) return;
    m.offer.hidden = true;
    get = m.askLocked(-1, static_cast<int>(standing.Count), standing.Total, &b);
    m.live(*b).name = standing.Names.empty() ? "" : standing.Names[0];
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
    MutexLock lk(m.mu);
    const std::vector<proto::FileEntry>& files = m.offer.standing.Files;
    if (index < 0 || static_cast<size_t>(index) >= files.size()) {
      return Error::New("that file is no longer on offer");
    }
    const proto::FileEntry& e = files[index];
    get = m.askLocked(index, 1, e.Size, &b);
    b->paste = true;
    b->flat = true;
    batch::Live& s = m.live(*b);
    s.dir = dir;
    s.name = baseName(e.Name);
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
  MutexLock lk(m.mu);
  const batch::Live& s = m.live(*b);
  if (s.state == StateDone && !s.placed.empty()) return s.placed.front();
  return Error::New(s.err.empty() ? ErrCancelled.Message() : s.err);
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
  ManagerImpl& m = *impl_;
  MutexLock lk(m.mu);
  std::vector<Transfer> list;
  list.reserve(m.batches.size());
  for (const auto& b : m.batches) {
    const batch::Live& s = m.live(*b);
    list.push_back(Transfer{b->id, b->incoming, s.state, b->count, s.finished, s.name, b->total, s.done, s.rate, s.err,
                            s.folder, b->paste, s.pasted, s.pasteErr, s.placed});
  }
  return list;
}

void Manager::Cancel(uint64_t id) {
  ManagerImpl& m = *impl_;
  std::shared_ptr<batch> b;
  {
    MutexLock lk(m.mu);
    for (auto& x : m.batches) {
      if (x->id == id) b = x;
    }
  }
  if (!b) return;
  b->stop.Close();
  m.finish(b, StateCancelled, "");
}

void Manager::Dismiss(uint64_t id) {
  ManagerImpl& m = *impl_;
  {
    MutexLock lk(m.mu);
    auto& list = m.batches;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->id == id) {
        if (final(m.live(**it).state)) list.erase(it);
        break;
      }
    }
  }
  m.changed();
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
