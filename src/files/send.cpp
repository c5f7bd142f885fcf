// Sending: chosen paths (or what the other computer asked for) become one outgoing batch, whose
// files the one sending task sends one after another, paced by the receiver's acknowledgements
// and by how much the data channel already holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/format.h"
#include "files/manager.h"
#include "files/manager_impl.h"
#include "files/paths.h"

namespace qm::files {

namespace {

constexpr int64_t kWindow = 2097152;         // unacknowledged bytes before the next chunk waits
constexpr int64_t kLowWater = 65536;         // water mark bounds
constexpr int64_t kHighWater = 393216;
constexpr int64_t kCeiling = 786432;         // buffered bytes allowed after waiting 200 ms
constexpr auto kLateChunk = std::chrono::milliseconds(200);
constexpr auto kPoll = std::chrono::milliseconds(1);

// Closes the file on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error refusal(std::string reason) {
  std::string text = reason;
  return Error::WithValue(Refusal{std::move(reason)}, std::move(text));
}

// Reads exactly n bytes unless the file ends or fails first.
bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Error Manager::SendFiles(const std::vector<std::string>& paths) {
  auto r = impl_->queueFiles(paths, false);
  return r.ok() ? Error() : r.error();
}

Result<uint64_t> Manager::SendToPaste(const std::vector<std::string>& paths) {
  return impl_->queueFiles(paths, true);
}

Result<uint64_t> ManagerImpl::queueFiles(const std::vector<std::string>& paths, bool paste) {
  if (!allowed()) return Error::New("file transfer is turned off");
  Expansion x;
  Error err = access->As([&]() -> Error {
    auto r = expand(paths);
    if (!r.ok()) return r.error();
    x = std::move(*r);
    return {};
  });
  if (err) return plain(err);
  if (x.items.empty()) return Error::New("there are no files to send in what was chosen");
  return enqueue(std::move(x.items), x.total, 0, paste);
}

Result<uint64_t> ManagerImpl::enqueue(std::vector<Item> items, int64_t total, uint32_t ask, bool paste) {
  std::shared_ptr<batch> b;
  {
    MutexLock lk(mu);
    b = newBatchLocked(false, static_cast<int>(items.size()), total);
    b->items = std::move(items);
    b->ask = ask;
    b->paste = paste;
    batch::Live& s = live(*b);
    s.name = b->items.empty() ? "" : baseName(b->items.front().Path);
    s.wire = ++outgoing.nextWire;
  }
  if (broken) {
    finish(b, StateFailed, broken.Message());
    return broken;
  }
  if (!queue.TryPut(b)) {
    const char* text = "too many transfers are already waiting";
    finish(b, StateFailed, text);
    return Error::New(text);
  }
  if (done.Ready()) {
    // The sending task may already have finished every batch; this one must not wait for ever.
    finish(b, StateFailed, ErrConnectionEnded.Message());
    return ErrConnectionEnded;
  }
  changed();
  return b->id;
}

void ManagerImpl::sender() {
  enum class Wake { Ended, Batch };
  while (FirstReady<Wake>({{Wake::Ended, &done}, {Wake::Batch, &queue}}) == Wake::Batch) {
    if (auto b = queue.TryGet()) sendBatch(*b);
  }
  std::vector<std::shared_ptr<batch>> all;
  {
    MutexLock lk(mu);
    all = batches;
  }
  for (auto& b : all) finish(b, StateFailed, ErrConnectionEnded.Message());
}

void ManagerImpl::sendBatch(const std::shared_ptr<batch>& b) {
  uint32_t wire;
  {
    MutexLock lk(mu);
    batch::Live& s = live(*b);
    if (final(s.state)) return;  // cancelled while it waited
    s.state = StateMoving;
    s.mark = SteadyClock::now();
    s.markDone = 0;
    wire = s.wire;
  }
  changed();
  for (const Item& item : b->items) {
    sendResult r = sendFile(b, wire, item);
    if (!r.err) {
      {
        MutexLock lk(mu);
        ++live(*b).finished;
      }
      changed();
      continue;
    }
    bool cancelled = r.err.Is(ErrCancelled);
    if (!r.told) {
      proto::FileOffer abort;
      abort.Batch = wire;
      abort.Ask = b->ask;
      abort.Abort = cancelled ? "cancelled" : r.err.Message();
      send(proto::JSON(proto::type::FileOffer, abort));
    }
    if (cancelled) {
      finish(b, StateCancelled, "");
    } else if (const Refusal* why = r.err.As<Refusal>()) {
      if (why->Reason == "cancelled") finish(b, StateCancelled, "cancelled on the other computer");
      else finish(b, StateFailed, "the other computer could not take it: " + why->Reason);
    } else {
      finish(b, StateFailed, r.err.Message());
    }
    return;
  }
  o.Logf("files: sent %d file(s), %d bytes", b->count, b->total);
  finish(b, StateDone, "");
}

ManagerImpl::sendResult ManagerImpl::sendFile(const std::shared_ptr<batch>& b, uint32_t wire, const Item& item) {
  if (b->stop.Closed()) return {false, ErrCancelled};
  const std::string base = baseName(item.Path);

  Fd file;
  int64_t size = 0;
  Error openErr = access->As([&]() -> Error {
    // Never blocks on a pipe, never follows a link put in place since the expansion.
    int fd = ::open(item.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return pathError("open", item.Path, errno);
    file.fd = fd;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return pathError("stat", item.Path, errno);
    if (!S_ISREG(st.st_mode)) return Error::New("it is not a file");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size = st.st_size;
    return {};
  });
  if (openErr) {
    const PathError* pe = openErr.As<PathError>();
    return {false, Errorf("%s could not be read: %w", base, pe ? pe->Cause : openErr)};
  }

  auto f = std::make_shared<outFile>();
  {
    MutexLock lk(mu);
    f->id = ++outgoing.nextFile;
    outgoing.out = f;
    live(*b).name = base;
  }
  struct Clear {
    ManagerImpl& m;
    std::shared_ptr<outFile> f;
    ~Clear() {
      MutexLock lk(m.mu);
      if (m.outgoing.out == f) m.outgoing.out.reset();
    }
  } clear{*this, f};
  changed();

  auto cancel = [&](std::string_view reason) { send(proto::FileCancel(proto::kToReceiver, f->id, reason)); };

  proto::FileOffer offer{f->id, item.Name, size, wire, b->count, b->total, b->ask, b->paste, ""};
  send(proto::JSON(proto::type::FileOffer, offer));

  // Waits for `what`; the connection ending, a cancel, a refusal or the time limit end the file.
  enum class Wake { ConnectionEnded, CancelledHere, Refused, Answered, NoAnswer };
  auto await = [&](const Waitable& what, std::chrono::nanoseconds limit,
                   const char* late) -> std::optional<sendResult> {
    switch (FirstReady({{Wake::ConnectionEnded, &done},
                        {Wake::CancelledHere, &b->stop},
                        {Wake::Refused, &f->refuse},
                        {Wake::Answered, &what}},
                       After(limit), Wake::NoAnswer)) {
      case Wake::NoAnswer:
        cancel("no answer");
        return sendResult{true, Error::New(late)};
      case Wake::ConnectionEnded:
        return sendResult{true, ErrConnectionEnded};
      case Wake::CancelledHere:
        cancel("cancelled");
        return sendResult{true, ErrCancelled};
      case Wake::Refused:
        return sendResult{true, refusal(f->refuse.TryGet().value_or(""))};
      case Wake::Answered:
        break;
    }
    return std::nullopt;
  };
  if (auto failed = await(f->accept, t.Accept, "the other computer did not answer")) return *failed;

  // One buffer per file, reused for every chunk.
  std::vector<uint8_t> buf(proto::kFileHead + proto::kMaxFileData);
  proto::PutFileData(buf.data(), f->id);
  int64_t sent = 0;
  int64_t lastAcked = f->acked.load();
  TimePoint stallFrom = SteadyClock::now();
  while (sent < size) {
    TimePoint due = SteadyClock::now();
    for (;;) {
      if (done.Ready()) return {true, ErrConnectionEnded};
      if (b->stop.Closed()) {
        cancel("cancelled");
        return {true, ErrCancelled};
      }
      if (auto why = f->refuse.TryGet()) return {true, refusal(*why)};
      int64_t acked = f->acked.load();
      TimePoint now = SteadyClock::now();
      if (acked != lastAcked) {
        lastAcked = acked;
        stallFrom = now;
      }
      if (sent - acked < kWindow) {
        int64_t buffered = o.Buffered ? o.Buffered() : 0;
        double rate;
        {
          MutexLock lk(mu);
          rate = live(*b).rate;
        }
        int64_t water = std::clamp(static_cast<int64_t>(0.25 * rate), kLowWater, kHighWater);
        if (buffered <= water || (now - due > kLateChunk && buffered <= kCeiling)) break;
      }
      if (acked < sent && now - stallFrom > t.Stall) {
        cancel("stalled");
        return {true, Error::New("the transfer stopped moving")};
      }
      WaitAny({&done, &b->stop, &f->refuse}, After(kPoll));
    }

    size_t n = static_cast<size_t>(std::min<int64_t>(proto::kMaxFileData, size - sent));
    if (!readFull(file.fd, buf.data() + proto::kFileHead, n)) {
      cancel("the file changed while it was being sent");
      return {true, Errorf("%s changed while it was being sent", base)};
    }
    if (send(std::span<const uint8_t>(buf.data(), proto::kFileHead + n))) return {true, ErrConnectionEnded};
    sent += static_cast<int64_t>(n);
    if (sent - f->acked.load() <= static_cast<int64_t>(n)) stallFrom = SteadyClock::now();
    progress(b, static_cast<int64_t>(n));
  }

  send(proto::FileID(proto::type::FileEnd, f->id));

  if (auto failed = await(f->done, t.Arrived, "the other computer did not say the file had arrived")) return *failed;
  std::string folder = f->done.TryGet().value_or("");
  if (!folder.empty()) {
    MutexLock lk(mu);
    live(*b).folder = folder;
  }
  return {true, {}};
}

}  // namespace qm::files
