// The Manager's inside, shared by its three parts: the table and message dispatch
// (manager.cpp), sending (send.cpp) and receiving (recv.cpp).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/bytes.h"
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

inline bool final(State s) { return s >= StateDone; }

// One transfer of one or more files in one direction. Fields below `ended` are guarded by the
// Manager's lock.
struct batch {
  uint64_t id = 0;
  bool incoming = false;
  int count = 0;
  int64_t total = 0;
  std::vector<Item> items;  // outgoing
  uint32_t ask = 0;         // outgoing: the ask id being answered
  uint32_t wire = 0;        // the sender's batch id
  bool paste = false;
  bool flat = false;
  Signal stop;   // closed by cancel
  Signal ended;  // closed when the batch becomes final

  State state = StateWaiting;
  int finished = 0;
  std::string name;
  int64_t done = 0;
  std::string err;
  std::string folder;
  double rate = 0;
  TimePoint mark;
  int64_t markDone = 0;
  std::string dir;
  int seen = 0;
  int64_t seenBytes = 0;
  std::map<std::string, std::string> roots;
  std::vector<std::string> placed;
  bool pasted = false;
  std::string pasteErr;

  // Held while a received top folder is looked up and created, so that every file of the batch
  // under it lands in the same local folder.
  std::mutex placeMu;
};

// One file being received.
struct inFile {
  uint32_t id = 0;
  std::string name;
  int64_t size = 0;
  std::shared_ptr<batch> b;
  Queue<Bytes> q{200};  // an empty piece marks the end
  Queue<std::string> abort{1};
  Signal overflow;  // the piece queue was full
};

// The file being sent.
struct outFile {
  uint32_t id = 0;
  Signal accept;
  std::atomic<int64_t> acked{0};
  Queue<std::string> done{1};  // the receiver's folder
  Queue<std::string> refuse{1};
};

struct ManagerImpl {
  ManagerImpl(Options o, Timeouts t);

  Options o;
  Timeouts t;
  std::shared_ptr<const files::Access> access;
  Queue<std::shared_ptr<batch>> queue{64};
  Queue<Bytes> replies{256};  // refusals and answers that Handle must not wait to send
  Signal quit;  // the Manager is going away
  Error broken;  // set by New before anyone else sees the Manager: a task of its own could not start
  EitherSignal done{o.Done, quit};

  mutable std::mutex mu;
  uint32_t nextFile = 0;
  uint32_t nextWire = 0;
  uint64_t nextBatch = 0;
  std::vector<std::shared_ptr<batch>> batches;
  std::shared_ptr<outFile> out;
  std::map<uint32_t, std::shared_ptr<inFile>> in;
  std::map<uint32_t, std::shared_ptr<batch>> inBatches;
  std::set<uint32_t> dead;
  proto::FileSet standing;
  bool offerHidden = false;
  uint32_t nextAsk = 0;
  std::map<uint32_t, std::shared_ptr<batch>> asked;
  uint32_t nextSet = 0;
  uint32_t annSet = 0;
  std::vector<Item> annItems;
  int64_t annTotal = 0;
  // Set when the first file of this connection lands in Downloads, whose stale ".part" files
  // (left by a receiver that died mid-file) are then swept.
  std::atomic<bool> partsSwept{false};

  Tasks tasks;  // last: joined before the rest goes

  // manager.cpp
  void handle(std::span<const uint8_t> msg);
  void changed();
  Error send(std::span<const uint8_t> msg);
  void sendSoon(Bytes msg);  // by the replier, so that Handle never waits
  void replier();
  bool allowed();
  std::shared_ptr<batch> newBatchLocked(bool incoming, int count, int64_t total);
  proto::FileGet askLocked(int64_t index, int count, int64_t total, std::shared_ptr<batch>* b);
  void answerOrFail(std::shared_ptr<batch> b);
  // The first final state wins. finishLocked (under the lock) makes the change and says whether
  // it did; finished (after the lock) then closes the batch's signals and tells of it.
  void finish(const std::shared_ptr<batch>& b, State state, const std::string& err);
  bool finishLocked(const std::shared_ptr<batch>& b, State state, const std::string& err);
  void finished(const std::shared_ptr<batch>& b, State state);
  void progress(const std::shared_ptr<batch>& b, int64_t n);
  void asking(uint32_t ask, uint32_t set, int64_t index);
  void cleanStaging();

  // send.cpp
  Result<uint64_t> queueFiles(const std::vector<std::string>& paths, bool paste);
  Result<uint64_t> enqueue(std::vector<Item> items, int64_t total, uint32_t ask, bool paste);
  void sender();
  void sendBatch(const std::shared_ptr<batch>& b);
  struct sendResult {
    bool told = false;
    Error err;
  };
  sendResult sendFile(const std::shared_ptr<batch>& b, const Item& item);

  // recv.cpp
  void offered(const proto::FileOffer& f);
  void piece(uint32_t id, Bytes data);
  void receive(const std::shared_ptr<inFile>& f);
};

}  // namespace qm::files
