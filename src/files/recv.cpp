// Receiving: each offer is checked, refused when it must not be taken, and otherwise written
// under a ".part" name, acknowledged, watched for silence and finally moved into place under a
// free name. Received names are outside data: nothing is written outside the receiving folder
// and nothing existing is ever replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/thread.h"
#include "files/manager_impl.h"
#include "files/names.h"
#include "files/parts.h"
#include "files/paths.h"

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
Result<Placement> place(const inFile& f, batch& b, std::mutex& mu, const std::string& dir, bool flat) {
  QM_ASSIGN_OR_RETURN(std::vector<std::string> elems, cleanRel(f.name));
  if (flat) elems.erase(elems.begin(), elems.end() - 1);
  if (Error e = makeDirs(dir, kFolderMode)) return e;
  Placement p;
  p.folder = dir;
  p.direct = elems.size() == 1;
  if (!p.direct) {
    std::lock_guard<std::mutex> placing(b.placeMu);
    std::string local;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (auto it = b.roots.find(elems[0]); it != b.roots.end()) local = it->second;
    }
    if (local.empty()) {
      for (int n = 0; n <= kMaxFolderNumber && local.empty(); ++n) {
        std::string name = numbered(elems[0], n);
        std::string path = joinPath(dir, name);
        if (::mkdir(path.c_str(), kFolderMode) == 0) local = name;
        else if (errno != EEXIST) return pathError("mkdir", path, errno);
      }
      if (local.empty()) return Error::New("too many folders of that name are already there");
      std::lock_guard<std::mutex> lk(mu);
      b.roots[elems[0]] = local;
      b.placed.push_back(joinPath(dir, local));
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

bool writeFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void ManagerImpl::offered(const proto::FileOffer& f) {
  if (!f.Abort.empty()) {
    std::shared_ptr<batch> b;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (auto it = inBatches.find(f.Batch); it != inBatches.end()) b = it->second;
      else if (auto a = asked.find(f.Ask); f.Ask != 0 && a != asked.end()) b = a->second;
    }
    if (!b) return;
    if (f.Abort == "cancelled") finish(b, StateCancelled, "cancelled on the other computer");
    else finish(b, StateFailed, "the other computer stopped: " + f.Abort);
    return;
  }

  const bool mayTake = allowed();
  std::string refuse;
  std::shared_ptr<batch> failing;
  std::shared_ptr<inFile> file;
  {
    std::lock_guard<std::mutex> lk(mu);
    const bool busy = in.size() >= kMaxArriving;
    std::shared_ptr<batch> b;
    if (!mayTake) {
      refuse = "file transfer is turned off on that computer";
    } else if (dead.count(f.Batch)) {
      refuse = "cancelled";
    } else if (f.Size < 0 || f.Count < 1 || f.Count > kMaxFiles || f.Total < 0) {
      refuse = "the offer makes no sense";
    } else if (in.count(f.ID)) {
      refuse = "that file is already arriving";
    } else if (auto it = inBatches.find(f.Batch); it != inBatches.end()) {
      b = it->second;
    } else if (auto a = asked.find(f.Ask); f.Ask != 0 && a != asked.end()) {
      b = a->second;
      asked.erase(a);
      b->wire = f.Batch;
      inBatches[f.Batch] = b;
    } else if (!o.Unasked || f.Ask != 0) {
      refuse = "those files were not asked for";
    } else if (f.Paste && !o.Pasted) {
      refuse = "files cannot be pasted on that computer";
    } else if (busy) {
      refuse = kTooManyArriving;  // no batch is made for it
    } else {
      b = newBatchLocked(true, static_cast<int>(f.Count), f.Total);
      b->wire = f.Batch;
      b->paste = f.Paste;
      inBatches[f.Batch] = b;
    }
    if (b) {
      if (final(b->state)) {
        dead.insert(f.Batch);
        refuse = "cancelled";
      } else if (b->seen >= b->count ||
                 static_cast<__int128>(b->seenBytes) + f.Size > static_cast<__int128>(b->total) + kSlack) {
        refuse = "more is being sent than was offered";
        failing = b;
      } else if (busy) {
        // The sender gives up the whole batch on this refusal; so does this side.
        refuse = kTooManyArriving;
        failing = b;
      } else {
        ++b->seen;
        b->seenBytes += f.Size;
        if (b->state == StateWaiting) {
          b->state = StateMoving;
          b->mark = SteadyClock::now();
          b->markDone = b->done;
        }
        file = std::make_shared<inFile>();
        file->id = f.ID;
        file->name = f.Name;
        file->size = f.Size;
        file->b = b;
        in[f.ID] = file;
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
    std::lock_guard<std::mutex> lk(mu);
    if (auto it = in.find(f.ID); it != in.end() && it->second == file) in.erase(it);
  }
  finish(file->b, StateFailed, ErrNoThread.Message());
  sendSoon(proto::FileCancel(proto::kToSender, f.ID, ErrNoThread.Message()));
}

void ManagerImpl::piece(uint32_t id, Bytes data) {
  std::shared_ptr<inFile> f;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (auto it = in.find(id); it != in.end()) f = it->second;
  }
  if (f && !f->q.TryPut(std::move(data))) f->overflow.Close();
}

void ManagerImpl::receive(const std::shared_ptr<inFile>& f) {
  const std::shared_ptr<batch>& b = f->b;
  // The file gives up its place among those arriving before anything shows that it ended
  // (its part file going, its cancel or done sent): a sender told so may offer the next at once.
  struct Leave {
    ManagerImpl* m;
    uint32_t id;
    bool left = false;
    void now() {
      if (left) return;
      left = true;
      std::lock_guard<std::mutex> lk(m->mu);
      m->in.erase(id);
    }
    ~Leave() { now(); }
  } leave{this, f->id};
  auto cancel = [&](std::string_view reason) {
    leave.now();
    send(proto::FileCancel(proto::kToSender, f->id, reason));
  };

  std::string dir;
  bool paste, flat;
  {
    std::lock_guard<std::mutex> lk(mu);
    b->name = baseName(f->name);
    dir = b->dir;
    paste = b->paste;
    flat = b->flat;
  }
  if (dir.empty()) {
    Result<std::string> where = Error::New("");
    if (paste) {
      where = access->Staging();
      if (where.ok()) {
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        where = joinPath(*where, Format("%d-%d", nanos, b->id));
      }
    } else {
      where = access->Downloads();
      if (where.ok() && !partsSwept.exchange(true)) {
        bool started = tasks.Go([this, d = *where] {
          auto cutoff = std::chrono::system_clock::now() - kStalePart;
          access->As([&] {
            sweepParts(d, cutoff, done);
            return Error();
          });
        });
        if (!started) partsSwept = false;  // the next file to land here tries again
      }
    }
    if (!where.ok()) {
      cancel(where.error().Message());
      finish(b, StateFailed, where.error().Message());
      return;
    }
    std::lock_guard<std::mutex> lk(mu);
    if (b->dir.empty()) b->dir = *where;  // every later file of the batch uses it
    dir = b->dir;
  }

  Placement p;
  Error placeErr = access->As([&]() -> Error {
    auto r = place(*f, *b, mu, dir, flat);
    if (!r.ok()) return r.error();
    p = std::move(*r);
    return {};
  });
  if (placeErr) {
    std::string text = plain(placeErr).Message();
    cancel(text);
    finish(b, StateFailed, "it could not be saved: " + text);
    return;
  }
  auto discard = [&] {
    leave.now();
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
    access->As([&]() -> Error {
      ::unlink(p.part.c_str());
      return {};
    });
  };

  changed();
  send(proto::FileID(proto::type::FileAccept, f->id));

  int64_t written = 0, sinceAck = 0;
  TimePoint idle = After(t.Idle);
  for (;;) {
    // In this order: the connection, a local cancel, the sender's cancel, an overflow, a piece.
    std::optional<Bytes> data;
    int k;
    if (!done.Ready() && !b->stop.Closed() && !f->abort.Ready() && !f->overflow.Closed() &&
        (data = f->q.TryGet())) {
      k = 4;
    } else {
      k = WaitAny({&done, &b->stop, &f->abort, &f->overflow, &f->q}, idle);
      if (k == 4 && !(data = f->q.TryGet())) continue;
    }
    if (k == -1) {
      discard();
      cancel("stalled");
      finish(b, StateFailed, "the transfer stopped moving");
      return;
    }
    if (k == 0) {
      discard();
      finish(b, StateFailed, ErrConnectionEnded.Message());
      return;
    }
    if (k == 1) {
      discard();
      cancel("cancelled");
      return;
    }
    if (k == 2) {
      discard();
      std::string why = f->abort.TryGet().value_or("");
      if (why == "cancelled") finish(b, StateCancelled, "cancelled on the other computer");
      else finish(b, StateFailed, "the other computer stopped: " + why);
      return;
    }
    if (k == 3) {
      discard();
      const char* text = "it sent faster than agreed";
      cancel(text);
      finish(b, StateFailed, text);
      return;
    }
    if (data->empty()) break;  // the end
    int64_t n = static_cast<int64_t>(data->size());
    if (n > f->size - written) {
      discard();
      const char* text = "more arrived than the file was said to hold";
      cancel(text);
      finish(b, StateFailed, text);
      return;
    }
    if (!writeFull(p.fd, data->data(), data->size())) {
      std::string text = plain(pathError("write", p.part, errno)).Message();
      discard();
      cancel(text);
      finish(b, StateFailed, "it could not be saved: " + text);
      return;
    }
    written += n;
    sinceAck += n;
    if (f->q.Size() == 0 || sinceAck >= kAckEvery) {
      send(proto::FileAck(f->id, written));
      sinceAck = 0;
    }
    progress(b, n);
    idle = After(t.Idle);
  }
  leave.now();  // its end is here: what follows only places it or gives it up

  if (written != f->size) {
    discard();
    const char* text = "the file arrived incomplete";
    cancel(text);
    finish(b, StateFailed, text);
    return;
  }
  int fd = p.fd;
  p.fd = -1;
  if (::close(fd) != 0) {
    Error e = pathError("close", p.part, errno);
    discard();
    cancel(e.Message());
    finish(b, StateFailed, "it could not be saved: " + plain(e).Message());
    return;
  }

  std::string finalPath;
  Error moveErr = access->As([&]() -> Error {
    for (int n = 0; n <= kMaxFileNumber; ++n) {
      std::string to = joinPath(p.folder, numbered(p.last, n));
      Error e = moveNoReplace(p.part, to);
      if (!e) {
        finalPath = to;
        return {};
      }
      if (!e.Is(ErrExist)) return e;
    }
    return Error::New("too many files of that name are already there");
  });
  if (moveErr) {
    std::string text = plain(moveErr).Message();
    cancel(text);
    discard();
    finish(b, StateFailed, "it could not be saved: " + text);
    return;
  }

  std::vector<std::string> placed;
  bool ended = false, complete = false, pasteNow = false;
  int count = 0;
  int64_t moved = 0;
  uint32_t wire = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (final(b->state)) {
      // Cancelled or failed while the file was moved: it does not count as arrived.
      ended = true;
    } else {
      ++b->finished;
      b->folder = b->dir;
      if (p.direct) b->placed.push_back(finalPath);
      placed = b->placed;
      complete = b->finished >= b->count;
      pasteNow = complete && b->paste && !b->flat && o.Pasted;
      count = b->count;
      moved = b->done;
      wire = b->wire;
      // Done under the same lock, so that a cancel from now on finds the batch done and a
      // cancelled batch is never pasted.
      if (complete) finishLocked(b, StateDone, "");
    }
  }
  if (ended) {
    access->As([&] {
      ::unlink(finalPath.c_str());
      return Error();
    });
    cancel("cancelled");
    return;
  }
  send(proto::FileID(proto::type::FileDone, f->id, dir));
  if (!complete) {
    changed();
    return;
  }
  o.Logf("files: received %d file(s), %d bytes, into %s", count, moved, dir);
  finished(b, StateDone);
  if (pasteNow) {
    Error e = o.Pasted(placed);
    if (e) o.Logf("files: the files could not be put on the clipboard: %v", e);
    send(proto::FileID(proto::type::FilePasted, wire, e ? e.Message() : ""));
  }
}

}  // namespace qm::files
