// The Manager's inside, shared by its three parts: the table and message dispatch
// (manager.cpp), sending (send.cpp) and receiving (recv.cpp).
//
// One lock, ManagerImpl::mu, guards the Manager's tables and what changes in every batch; the
// compiler checks each use of it (base/mutex.h). It is never held while a message is sent,
// OnChange, Logf or Pasted runs, or anything is waited for: the functions that do those are
// written QM_EXCLUDES(mu). What is not guarded is fixed before other tasks can see it, or
// passes between tasks by itself (signals, queues, atomics).
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/tasks.h"
#include "files/expand.h"
#include "files/transfers.h"
#include "proto/file_messages.h"

namespace qm::files {

// Ready when either of two signals has closed: the connection's Done or the Manager's end.
class EitherSignal final : public Waitable {
 public:
  EitherSignal(Signal a, Signal b) : a_(std::move(a)), b_(std::move(b)) {}
  bool Ready() const override { return a_.Closed() || b_.Closed(); }
  void Subscribe(const std::shared_ptr<detail::Waker>& w) const override {
    a_.Subscribe(w);
    b_.Subscribe(w);
  }
  void Unsubscribe(const std::shared_ptr<detail::Waker>& w) const override {
    a_.Unsubscribe(w);
    b_.Unsubscribe(w);
  }

 private:
  Signal a_, b_;
};

// Waits until one of `sources` is ready and names the first ready one in the order given, or
// gives `late` once the deadline has passed. It looks before it waits, so that a source ready
// already (the next piece of a file) costs no subscribing.
template <class Wake>
Wake FirstReady(std::initializer_list<std::pair<Wake, const Waitable*>> sources, TimePoint deadline, Wake late) {
  for (const auto& [wake, source] : sources) {
    if (source->Ready()) return wake;
  }
  std::vector<const Waitable*> list;
  list.reserve(sources.size());
  for (const auto& s : sources) list.push_back(s.second);
  int k = WaitAny(list, deadline);
  return k < 0 ? late : (sources.begin() + k)->first;
}
template <class Wake>
Wake FirstReady(std::initializer_list<std::pair<Wake, const Waitable*>> sources) {
  return FirstReady(sources, kNoDeadline, Wake{});
}

inline bool final(State s) { return s >= StateDone; }

// One transfer of one or more files in one direction.
struct batch {
  // Fixed in the locked step that makes the batch, before any other task can see it.
  uint64_t id = 0;  // local, 1 upward per Manager in both directions
  bool incoming = false;
  int count = 0;      // files
  int64_t total = 0;  // bytes
  std::vector<Item> items;  // outgoing: the files, sent in this order
  uint32_t ask = 0;         // outgoing: the request it answers (0: none)
  bool paste = false;       // for the receiver's clipboard once complete
  bool flat = false;        // incoming: placed without the folders of its names
  Signal stop;   // closed by a cancel, or when the batch ends other than done
  Signal ended;  // closed when the batch becomes final

  // Held while a received top folder is looked up and created, so that every file of the
  // batch under it lands in the same local folder. Taken before the Manager's lock.
  Mutex placing;

  // What changes as the batch moves; reached only through ManagerImpl::live, under the lock.
  struct Live {
    State state = StateWaiting;  // final states never change again
    int finished = 0;            // files completed
    std::string name;            // shown: the file in flight, or the batch's first
    int64_t done = 0;            // bytes moved
    std::string err;             // why it ended; empty when cancelled on this side
    std::string folder;  // where its received files landed, or the folder the receiver reported
    double rate = 0;     // bytes per second, smoothed
    TimePoint mark;        // when the rate was last taken,
    int64_t markDone = 0;  // and `done` then
    uint32_t wire = 0;     // the sender's batch id; an asked-for batch learns it from its first offer
    std::string dir;       // incoming: the receiving folder, given or chosen by its first file
    int seen = 0;           // incoming: files offered so far,
    int64_t seenBytes = 0;  // and their offered sizes
    std::map<std::string, std::string> roots;  // incoming: received top folder -> its local name
    std::vector<std::string> placed;           // incoming: paths of its received top-level items
    bool pasted = false;   // outgoing, to paste: the receiver put it on its clipboard,
    std::string pasteErr;  // or why it could not
  };

 private:
  friend struct ManagerImpl;
  Live live_;
};

// One file being received.
struct inFile {
  uint32_t id = 0;  // the sender's file id
  std::string name;  // the received name
  int64_t size = 0;
  std::shared_ptr<batch> b;
  Queue<Bytes> q{200};  // its pieces; an empty piece marks the end
  Queue<std::string> abort{1};  // the sender's reason when it cancels the file
  Signal overflow;  // the piece queue was full
};

// The file being sent.
struct outFile {
  uint32_t id = 0;
  Signal accept;
  std::atomic<int64_t> acked{0};  // the largest count of bytes the receiver has written
  Queue<std::string> done{1};     // the receiver's folder: the file has arrived
  Queue<std::string> refuse{1};   // the receiver's reason when it refuses or cancels the file
};

struct ManagerImpl {
  ManagerImpl(Options o, Timeouts t);

  // Fixed once the Manager is made.
  Options o;
  Timeouts t;
  std::shared_ptr<const files::Access> access;
  Error broken;  // set by New before anyone else sees the Manager: a task of its own could not start

  Queue<std::shared_ptr<batch>> queue{64};  // outgoing batches waiting for the sending task
  Queue<Bytes> replies{256};  // refusals and answers that Handle must not wait to send
  Signal quit;  // the Manager is going away
  EitherSignal done{o.Done, quit};
  // Set when the first file of this connection lands in Downloads, whose stale ".part" files
  // (left by a receiver that died mid-file) are then swept.
  std::atomic<bool> partsSwept{false};

  mutable Mutex mu;

  // Ids count from 1; each next* field holds the last one given out.
  uint64_t nextBatch QM_GUARDED_BY(mu) = 0;
  // Every batch, in the order made; final ones stay until dismissed.
  std::vector<std::shared_ptr<batch>> batches QM_GUARDED_BY(mu);

  // This side as the sender of files.
  struct Outgoing {
    uint32_t nextFile = 0;
    uint32_t nextWire = 0;  // batch ids
    std::shared_ptr<outFile> out;  // the one file in flight, or none
  } outgoing QM_GUARDED_BY(mu);

  // This side as the receiver of files.
  struct Incoming {
    std::map<uint32_t, std::shared_ptr<inFile>> files;   // arriving, by the sender's file id
    std::map<uint32_t, std::shared_ptr<batch>> batches;  // not final, by the sender's batch id
    std::set<uint32_t> dead;  // sender's batch ids that ended other than done: later offers are refused
  } incoming QM_GUARDED_BY(mu);

  // What the other computer announced of its clipboard, and what this side asked of it.
  struct Offer {
    proto::FileSet standing;  // its last announcement (the empty set before any)
    bool hidden = false;      // dismissed or fetched, until the next announcement
    uint32_t nextAsk = 0;
    std::map<uint32_t, std::shared_ptr<batch>> asked;  // by ask id, until its first file is offered
  } offer QM_GUARDED_BY(mu);

  // What this side announced of its own clipboard.
  struct Announcement {
    uint32_t nextSet = 0;
    uint32_t set = 0;  // the standing announcement's id (0: none)
    std::vector<Item> items;
    int64_t total = 0;
  } announced QM_GUARDED_BY(mu);

  Tasks tasks;  // last: joined before the rest goes

  // What changes in a batch.
  batch::Live& live(batch& b) QM_REQUIRES(mu) { return b.live_; }

  // manager.cpp
  void handle(std::span<const uint8_t> msg) QM_EXCLUDES(mu);
  void changed() QM_EXCLUDES(mu);
  Error send(std::span<const uint8_t> msg) QM_EXCLUDES(mu);
  void sendSoon(Bytes msg);  // by the replier, so that Handle never waits
  void replier() QM_EXCLUDES(mu);
  bool allowed() QM_EXCLUDES(mu);
  std::shared_ptr<batch> newBatchLocked(bool incoming, int count, int64_t total) QM_REQUIRES(mu);
  proto::FileGet askLocked(int64_t index, int count, int64_t total, std::shared_ptr<batch>* b) QM_REQUIRES(mu);
  void answerOrFail(std::shared_ptr<batch> b) QM_EXCLUDES(mu);
  // The first final state wins. finishLocked (under the lock) makes the change and says whether
  // it did; finished (after the lock) then closes the batch's signals and tells of it.
  void finish(const std::shared_ptr<batch>& b, State state, const std::string& err) QM_EXCLUDES(mu);
  bool finishLocked(const std::shared_ptr<batch>& b, State state, const std::string& err) QM_REQUIRES(mu);
  void finished(const std::shared_ptr<batch>& b, State state) QM_EXCLUDES(mu);
  void progress(const std::shared_ptr<batch>& b, int64_t n) QM_EXCLUDES(mu);
  void asking(uint32_t ask, uint32_t set, int64_t index) QM_EXCLUDES(mu);
  void cleanStaging();

  // send.cpp
  Result<uint64_t> queueFiles(const std::vector<std::string>& paths, bool paste) QM_EXCLUDES(mu);
  Result<uint64_t> enqueue(std::vector<Item> items, int64_t total, uint32_t ask, bool paste) QM_EXCLUDES(mu);
  void sender() QM_EXCLUDES(mu);
  void sendBatch(const std::shared_ptr<batch>& b) QM_EXCLUDES(mu);
  struct sendResult {
    bool told = false;
    Error err;
  };
  sendResult sendFile(const std::shared_ptr<batch>& b, uint32_t wire, const Item& item) QM_EXCLUDES(mu);

  // recv.cpp
  void offered(const proto::FileOffer& f) QM_EXCLUDES(mu);
  void piece(uint32_t id, Bytes data) QM_EXCLUDES(mu);
  void receive(const std::shared_ptr<inFile>& f) QM_EXCLUDES(mu);
};

}  // namespace qm::files
