// Receiving: each offer is checked, refused when it must not be taken, and otherwise written
// under a ".part" name, acknowledged, watched for silence and finally moved into place under a
// free name. Received names are outside data: nothing is written outside the receiving folder
// and nothing existing is ever replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/format.h"
#include "base/syserror.h"
#include "base/thread.h"
#include "files/manager_impl.h"
#include "files/names.h"
#include "files/parts.h"
#include "files/paths.h"
#include "platform/file_write.h"

namespace qm::files {

namespace {

constexpr int64_t kSlack = 16777216;     // offered sizes may exceed the offered total by this much
constexpr int64_t kAckEvery = 262144;    // bytes written between acknowledgements at most
constexpr mode_t kFolderMode = 0755;
// Files of one connection received at once. Each holds a task and an open file; a sender of
// ours has one file in flight, so only a flood of offers reaches this.
constexpr size_t kMaxArriving = 16;
constexpr const char* kTooManyArriving = "too many files are arriving at once";

constexpr auto kStalePart = std::chrono::hours(24);  // a ".part" file unchanged this long is ours to sweep

// How a batch ends.
struct BatchEnd {
  State state;
  std::string err;
};

// A batch's end when its sender stops it with `reason`.
BatchEnd stoppedBySender(const std::string& reason) {
  if (reason == "cancelled") return {StateCancelled, "cancelled on the other computer"};
  return {StateFailed, "the other computer stopped: " + reason};
}

// Why a file stops short of arriving: what its sender is told, and how its batch ends.
struct Stop {
  std::optional<std::string> tell;  // the reason of the FileCancel sent to the sender, if any
  std::optional<BatchEnd> end;      // none when the batch has ended already
};

// Told and shown alike.
Stop failed(const std::string& text) { return {text, BatchEnd{StateFailed, text}}; }
// A folder or file that could not be made, written or moved.
Stop unsaved(const std::string& text) { return {text, BatchEnd{StateFailed, "it could not be saved: " + text}}; }

// Where one file is being written.
struct Placement {
  int fd = -1;
  std::string folder;  // the file's folder
  std::string last;    // its cleaned base name
  std::string part;    // the ".part" file
  bool direct = false;  // directly in the receiving folder, not inside a received folder
};

// Chooses the file's folder (creating a fresh top folder for the batch's first file under it)
// and creates its ".part" file exclusively. Runs as the receiving user.
Result<Placement> place(ManagerImpl& m, const inFile& f, batch& b, const std::string& dir) {
  QM_ASSIGN_OR_RETURN(std::vector<std::string> elems, cleanRel(f.name));
  if (b.flat) elems.erase(elems.begin(), elems.end() - 1);
  if (Error e = makeDirs(dir, kFolderMode)) return e;
  Placement p;
  p.folder = dir;
  p.direct = elems.size() == 1;
  if (!p.direct) {
    MutexLock placing(b.placing);
    std::string local;
    {
      MutexLock lk(m.mu);
      const auto& roots = m.live(b).roots;
      if (auto it = roots.find(elems[0]); it != roots.end()) local = it->second;
    }
    if (local.empty()) {
      for (int n = 0; n <= kMaxFolderNumber && local.empty(); ++n) {
        std::string name = numbered(elems[0], n);
        std::string path = joinPath(dir, name);
        if (::mkdir(path.c_str(), kFolderMode) == 0) local = name;
        else if (errno != EEXIST) return pathError("mkdir", path, errno);
      }
      if (local.empty()) return Error::New("too many folders of that name are already there");
      MutexLock lk(m.mu);
      batch::Live& s = m.live(b);
      s.roots[elems[0]] = local;
      s.placed.push_back(joinPath(dir, local));
    }
    p.folder = joinPath(dir, local);
    for (size_t i = 1; i + 1 < elems.size(); ++i) p.folder = joinPath(p.folder, elems[i]);
    if (Error e = makeDirs(p.folder, kFolderMode)) return e;
  }
  p.last = elems.back();
  for (int tries = 0;; ++tries) {
    p.part = joinPath(p.folder, partName(p.last));
    p.fd = ::open(p.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (p.fd >= 0) return p;
    if (errno != EEXIST || tries >= 100) return pathError("open", p.part, errno);
  }
}

// What ends the wait for a file's next piece, looked at in this order; Silence is no piece
// within the idle time.
enum class Wake { ConnectionEnded, CancelledHere, SenderStopped, Overflowed, Piece, Silence };

// One file's reception, from its offer's acceptance to its place among its batch's files, a
// method a step. A step that goes wrong gives the Stop that `stop` carries out: the one way a
// file ends short.
class Reception {
 public:
  Reception(ManagerImpl& m, const std::shared_ptr<inFile>& f) : m_(m), f_(*f), b_(f->b) {}
  ~Reception() { leave(); }
  Reception(const Reception&) = delete;
  Reception& operator=(const Reception&) = delete;

  void run() {
    std::optional<Stop> s = chooseFolder();
    if (!s) s = open();
    if (!s) s = takePieces();
    if (!s) s = keep();
    if (!s) s = count();
    if (s) stop(*s);
    else arrived();
  }

 private:
  std::optional<Stop> chooseFolder() QM_EXCLUDES(m_.mu);
  std::optional<Stop> open() QM_EXCLUDES(m_.mu);
  std::optional<Stop> takePieces() QM_EXCLUDES(m_.mu);
  std::optional<Stop> write(const Bytes& data);
  std::optional<Stop> keep();
  std::optional<Stop> count() QM_EXCLUDES(m_.mu);
  void arrived() QM_EXCLUDES(m_.mu);
  void stop(const Stop& s) QM_EXCLUDES(m_.mu);
  void leave() QM_EXCLUDES(m_.mu);

  ManagerImpl& m_;
  inFile& f_;
  const std::shared_ptr<batch>& b_;
  std::string dir_;  // the batch's receiving folder
  Placement p_;
  // The file on disk: its ".part" file, and once moved into place the file itself. What a stop
  // removes.
  std::string path_;
  int64_t written_ = 0;  // bytes written so far
  bool left_ = false;    // no longer among the files arriving
  // What the count found, for telling of it once the lock is released.
  struct {
    bool complete = false;
    bool paste = false;
    int64_t moved = 0;
    uint32_t wire = 0;
    std::vector<std::string> placed;
  } tally_;
};

// The file gives up its place among those arriving before anything shows that it ended (its
// part file going, its cancel or done sent): a sender told so may offer the next at once.
void Reception::leave() {
  if (left_) return;
  left_ = true;
  MutexLock lk(m_.mu);
  m_.incoming.files.erase(f_.id);
}

void Reception::stop(const Stop& s) {
  leave();
  if (p_.fd >= 0) ::close(p_.fd);
  p_.fd = -1;
  if (!path_.empty()) {
    m_.access->As([&]() -> Error {
      ::unlink(path_.c_str());
      return {};
    });
  }
  if (s.tell) m_.send(proto::FileCancel(proto::kToSender, f_.id, *s.tell));
  if (s.end) m_.finish(b_, s.end->state, s.end->err);
}

// The batch's receiving folder: the one it was given or its first file chose, else a fresh one
// in the staging folder for a batch to paste, else Downloads.
std::optional<Stop> Reception::chooseFolder() {
  {
    MutexLock lk(m_.mu);
    batch::Live& s = m_.live(*b_);
    s.name = baseName(f_.name);
    dir_ = s.dir;
  }
  if (!dir_.empty()) return std::nullopt;
  Result<std::string> where = Error::New("");
  if (b_->paste) {
    where = m_.access->Staging();
    if (where.ok()) {
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
      where = joinPath(*where, Format("%d-%d", nanos, b_->id));
    }
  } else {
    where = m_.access->Downloads();
    if (where.ok() && !m_.partsSwept.exchange(true)) {
      ManagerImpl& m = m_;
      bool started = m.tasks.Go([&m, d = *where] {
        auto cutoff = std::chrono::system_clock::now() - kStalePart;
        m.access->As([&] {
          sweepParts(d, cutoff, m.done);
          return Error();
        });
      });
      if (!started) m.partsSwept = false;  // the next file to land here tries again
    }
  }
  if (!where.ok()) return failed(where.error().Message());
  MutexLock lk(m_.mu);
  batch::Live& s = m_.live(*b_);
  if (s.dir.empty()) s.dir = *where;  // every later file of the batch uses it
  dir_ = s.dir;
  return std::nullopt;
}

// Places the file, as the receiving user, and asks the sender for its data.
std::optional<Stop> Reception::open() {
  Error err = m_.access->As([&]() -> Error {
    auto r = place(m_, f_, *b_, dir_);
    if (!r.ok()) return r.error();
    p_ = std::move(*r);
    return {};
  });
  if (err) return unsaved(plain(err).Message());
  path_ = p_.part;
  m_.changed();
  m_.send(proto::FileID(proto::type::FileAccept, f_.id));
  return std::nullopt;
}

// Writes the pieces as they come, acknowledging them, until the end piece.
std::optional<Stop> Reception::takePieces() {
  int64_t sinceAck = 0;
  TimePoint idle = After(m_.t.Idle);
  for (;;) {
    std::optional<Bytes> data;
    switch (FirstReady({{Wake::ConnectionEnded, &m_.done},
                        {Wake::CancelledHere, &b_->stop},
                        {Wake::SenderStopped, &f_.abort},
                        {Wake::Overflowed, &f_.overflow},
                        {Wake::Piece, &f_.q}},
                       idle, Wake::Silence)) {
      case Wake::Silence:
        return Stop{"stalled", BatchEnd{StateFailed, "the transfer stopped moving"}};
      case Wake::ConnectionEnded:
        return Stop{std::nullopt, BatchEnd{StateFailed, ErrConnectionEnded.Message()}};
      case Wake::CancelledHere:
        return Stop{"cancelled", std::nullopt};  // the batch has ended: cancelled, or failed by another file
      case Wake::SenderStopped:
        return Stop{std::nullopt, stoppedBySender(f_.abort.TryGet().value_or(""))};
      case Wake::Overflowed:
        return failed("it sent faster than agreed");
      case Wake::Piece:
        data = f_.q.TryGet();
        break;
    }
    if (!data) continue;
    if (data->empty()) {
      leave();  // its end is here: what follows only places it or gives it up
      return std::nullopt;
    }
    if (auto s = write(*data)) return s;
    int64_t n = static_cast<int64_t>(data->size());
    sinceAck += n;
    if (f_.q.Size() == 0 || sinceAck >= kAckEvery) {
      m_.send(proto::FileAck(f_.id, written_));
      sinceAck = 0;
    }
    m_.progress(b_, n);
    idle = After(m_.t.Idle);
  }
}

std::optional<Stop> Reception::write(const Bytes& data) {
  int64_t n = static_cast<int64_t>(data.size());
  if (n > f_.size - written_) return failed("more arrived than the file was said to hold");
  if (Error e = platform::WriteAll(p_.fd, data.data(), data.size(), p_.part)) {
    return unsaved(plain(pathError("write", p_.part, ErrnoOf(e))).Message());
  }
  written_ += n;
  return std::nullopt;
}

// Checks that the whole file came, closes it and moves it into place under a free name, as the
// receiving user.
std::optional<Stop> Reception::keep() {
  if (written_ != f_.size) return failed("the file arrived incomplete");
  int fd = p_.fd;
  p_.fd = -1;
  if (::close(fd) != 0) {
    Error e = pathError("close", p_.part, errno);
    return Stop{e.Message(), BatchEnd{StateFailed, "it could not be saved: " + plain(e).Message()}};
  }
  std::string to;
  Error err = m_.access->As([&]() -> Error {
    for (int n = 0; n <= kMaxFileNumber; ++n) {
      std::string name = joinPath(p_.folder, numbered(p_.last, n));
      Error e = moveNoReplace(p_.part, name);
      if (!e) {
        to = name;
        return {};
      }
      if (!e.Is(ErrExist)) return e;
    }
    return Error::New("too many files of that name are already there");
  });
  if (err) return unsaved(plain(err).Message());
  path_ = to;
  return std::nullopt;
}

// Counts the file in its batch; the batch is done under the same lock once all its files are
// in, so that a cancel from then on finds it done and a cancelled batch is never pasted.
std::optional<Stop> Reception::count() {
  MutexLock lk(m_.mu);
  batch::Live& s = m_.live(*b_);
  // Cancelled or failed while the file was moved: it does not count as arrived.
  if (final(s.state)) return Stop{"cancelled", std::nullopt};
  ++s.finished;
  s.folder = s.dir;
  if (p_.direct) s.placed.push_back(path_);
  tally_.placed = s.placed;
  tally_.complete = s.finished >= b_->count;
  tally_.paste = tally_.complete && b_->paste && !b_->flat && m_.o.Pasted;
  tally_.moved = s.done;
  tally_.wire = s.wire;
  if (tally_.complete) m_.finishLocked(b_, StateDone, "");
  return std::nullopt;
}

// Tells the sender that the file arrived and, once the batch is complete, tells of that and
// pastes it.
void Reception::arrived() {
  m_.send(proto::FileID(proto::type::FileDone, f_.id, dir_));
  if (!tally_.complete) {
    m_.changed();
    return;
  }
  m_.o.Logf("files: received %d file(s), %d bytes, into %s", b_->count, tally_.moved, dir_);
  m_.finished(b_, StateDone);
  if (tally_.paste) {
    Error e = m_.o.Pasted(tally_.placed);
    if (e) m_.o.Logf("files: the files could not be put on the clipboard: %v", e);
    m_.send(proto::FileID(proto::type::FilePasted, tally_.wire, e ? e.Message() : ""));
  }
}

}  // namespace

void ManagerImpl::offered(const proto::FileOffer& f) {
  if (!f.Abort.empty()) {
    std::shared_ptr<batch> b;
    {
      MutexLock lk(mu);
      if (auto it = incoming.batches.find(f.Batch); it != incoming.batches.end()) b = it->second;
      else if (auto a = offer.asked.find(f.Ask); f.Ask != 0 && a != offer.asked.end()) b = a->second;
    }
    if (!b) return;
    BatchEnd end = stoppedBySender(f.Abort);
    finish(b, end.state, end.err);
    return;
  }

  const bool mayTake = allowed();
  std::string refuse;
  std::shared_ptr<batch> failing;
  std::shared_ptr<inFile> file;
  {
    MutexLock lk(mu);
    const bool busy = incoming.files.size() >= kMaxArriving;
    std::shared_ptr<batch> b;
    if (!mayTake) {
      refuse = "file transfer is turned off on that computer";
    } else if (incoming.dead.count(f.Batch)) {
      refuse = "cancelled";
    } else if (f.Size < 0 || f.Count < 1 || f.Count > kMaxFiles || f.Total < 0) {
      refuse = "the offer makes no sense";
    } else if (incoming.files.count(f.ID)) {
      refuse = "that file is already arriving";
    } else if (auto it = incoming.batches.find(f.Batch); it != incoming.batches.end()) {
      b = it->second;
    } else if (auto a = offer.asked.find(f.Ask); f.Ask != 0 && a != offer.asked.end()) {
      b = a->second;
      offer.asked.erase(a);
      live(*b).wire = f.Batch;
      incoming.batches[f.Batch] = b;
    } else if (!o.Unasked || f.Ask != 0) {
      refuse = "those files were not asked for";
    } else if (f.Paste && !o.Pasted) {
      refuse = "files cannot be pasted on that computer";
    } else if (busy) {
      refuse = kTooManyArriving;  // no batch is made for it
    } else {
      b = newBatchLocked(true, static_cast<int>(f.Count), f.Total);
      b->paste = f.Paste;
      live(*b).wire = f.Batch;
      incoming.batches[f.Batch] = b;
    }
    if (b) {
      batch::Live& s = live(*b);
      if (final(s.state)) {
        incoming.dead.insert(f.Batch);
        refuse = "cancelled";
      } else if (s.seen >= b->count ||
                 static_cast<__int128>(s.seenBytes) + f.Size > static_cast<__int128>(b->total) + kSlack) {
        refuse = "more is being sent than was offered";
        failing = b;
      } else if (busy) {
        // The sender gives up the whole batch on this refusal; so does this side.
        refuse = kTooManyArriving;
        failing = b;
      } else {
        ++s.seen;
        s.seenBytes += f.Size;
        if (s.state == StateWaiting) {
          s.state = StateMoving;
          s.mark = SteadyClock::now();
          s.markDone = s.done;
        }
        file = std::make_shared<inFile>();
        file->id = f.ID;
        file->name = f.Name;
        file->size = f.Size;
        file->b = b;
        incoming.files[f.ID] = file;
      }
    }
  }
  if (!refuse.empty()) {
    sendSoon(proto::FileCancel(proto::kToSender, f.ID, refuse));
    if (failing) finish(failing, StateFailed, refuse);
    return;
  }
  if (!file || tasks.Go([this, file] { receive(file); })) return;
  // Refused as any file that cannot be taken, and given up by its batch; its id is free again.
  {
    MutexLock lk(mu);
    if (auto it = incoming.files.find(f.ID); it != incoming.files.end() && it->second == file) {
      incoming.files.erase(it);
    }
  }
  finish(file->b, StateFailed, ErrNoThread.Message());
  sendSoon(proto::FileCancel(proto::kToSender, f.ID, ErrNoThread.Message()));
}

void ManagerImpl::piece(uint32_t id, Bytes data) {
  std::shared_ptr<inFile> f;
  {
    MutexLock lk(mu);
    if (auto it = incoming.files.find(id); it != incoming.files.end()) f = it->second;
  }
  if (f && !f->q.TryPut(std::move(data))) f->overflow.Close();
}

void ManagerImpl::receive(const std::shared_ptr<inFile>& f) { Reception(*this, f).run(); }

}  // namespace qm::files
