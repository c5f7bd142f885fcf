// The receiving side of a Manager, with the sender played by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/test_helpers.h"

namespace qm::files {
namespace {

using namespace testing;

class Receiving : public ::testing::Test {
 protected:
  void start(bool unasked = true, bool withPasted = true, std::function<bool()> allowed = {}) {
    access_ = std::make_shared<FolderAccess>(dir_ / "dl", dir_ / "staging");
    wire_ = std::make_unique<Wire>();
    Options o;
    o.Send = wire_->Send();
    o.Access = access_;
    o.Unasked = unasked;
    o.Allowed = std::move(allowed);
    if (withPasted) {
      o.Pasted = [this](const std::vector<std::string>& paths) {
        std::lock_guard<std::mutex> lk(mu_);
        pastes_.push_back(paths);
        return pasteErr_;
      };
    }
    o.Logf = Logf([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      logs_.push_back(line);
    });
    m_ = Manager::New(std::move(o), timeouts_);
  }
  void TearDown() override { m_.reset(); }

  void handle(const Bytes& b) { m_->Handle(b); }
  // Offers one file and sends all of it.
  void sendWhole(uint32_t id, const std::string& name, const std::string& data, uint32_t batch, int count,
                 int64_t total, bool paste = false) {
    handle(offerMsg(id, name, static_cast<int64_t>(data.size()), batch, count, total, 0, paste));
    ASSERT_TRUE(accepted(id));
    for (size_t at = 0; at < data.size(); at += proto::kMaxFileData) {
      handle(chunkMsg(id, data.substr(at, proto::kMaxFileData)));
    }
    handle(proto::FileID(proto::type::FileEnd, id));
  }
  bool accepted(uint32_t id) {
    return wire_->WaitFor(proto::type::FileAccept, [&](const Bytes& b) {
      uint32_t i;
      return proto::ParseFileID(b, &i) && i == id;
    }).has_value();
  }
  // True when the file was accepted, false when it was refused.
  bool acceptedOrRefused(uint32_t id) {
    uint8_t type = 0;
    EXPECT_TRUE(eventually([&] {
      for (uint8_t t : {proto::type::FileAccept, proto::type::FileCancel}) {
        for (auto& m : wire_->Of(t)) {
          uint32_t i = 0;
          uint8_t side;
          std::string r;
          bool match = t == proto::type::FileAccept ? proto::ParseFileID(m, &i) && i == id
                                                    : proto::ParseFileCancel(m, &side, &i, &r) && i == id;
          if (match) type = t;
        }
      }
      return type != 0;
    })) << id;
    return type == proto::type::FileAccept;
  }
  std::optional<std::string> doneFolder(uint32_t id) {
    auto m = wire_->WaitFor(proto::type::FileDone, [&](const Bytes& b) {
      uint32_t i;
      return proto::ParseFileID(b, &i) && i == id;
    });
    if (!m) return std::nullopt;
    uint32_t i;
    std::string_view text;
    proto::ParseFileID(*m, &i, &text);
    return std::string(text);
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lk(mu_);
    return logs_;
  }

  test::TempDir dir_;
  Timeouts timeouts_ = fastTimeouts();
  std::unique_ptr<Wire> wire_;
  std::shared_ptr<FolderAccess> access_;
  std::unique_ptr<Manager> m_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> pastes_;
  std::vector<std::string> logs_;
  Error pasteErr_;
};

TEST_F(Receiving, ReceivesAcknowledgesAndPlaces) {
  start();
  std::string data = randomBytes(1 << 20, 1);
  sendWhole(1, "big.bin", data, 1, 1, static_cast<int64_t>(data.size()));
  auto folder = doneFolder(1);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir_ / "dl");
  EXPECT_EQ(test::ReadFile(dir_ / "dl/big.bin"), data);

  // Acknowledgements grow and come at least every 256 KiB.
  int64_t prev = 0;
  for (auto& m : wire_->Of(proto::type::FileAck)) {
    uint32_t id;
    int64_t n;
    ASSERT_TRUE(proto::ParseFileAck(m, &id, &n));
    EXPECT_EQ(id, 1u);
    EXPECT_GT(n, prev);
    EXPECT_LE(n - prev, 262144 + static_cast<int64_t>(proto::kMaxFileData));
    prev = n;
  }
  EXPECT_GE(prev, static_cast<int64_t>(data.size()) - 262144 - static_cast<int64_t>(proto::kMaxFileData));
  EXPECT_LE(prev, static_cast<int64_t>(data.size()));

  Transfer t = finalOnly(*m_);
  EXPECT_TRUE(t.Incoming);
  EXPECT_EQ(t.State, StateDone);
  EXPECT_EQ(t.Done, static_cast<int64_t>(data.size()));
  EXPECT_EQ(t.Name, "big.bin");
  EXPECT_EQ(t.Folder, dir_ / "dl");
  EXPECT_EQ(t.Placed, (std::vector<std::string>{dir_ / "dl/big.bin"}));
  // The line is written just after the batch shows done.
  EXPECT_TRUE(eventually([&] { return !logs().empty(); }));
  EXPECT_EQ(logs(), (std::vector<std::string>{"files: received 1 file(s), 1048576 bytes, into " + (dir_ / "dl")}));
  EXPECT_TRUE(partFiles(dir_.path()).empty());
}

TEST_F(Receiving, RefusesWhatItMustNotTake) {
  struct Case {
    const char* what;
    bool unasked = true;
    bool pasted = true;
    bool allowed = true;
    Bytes offer;
    std::string reason;
  } cases[] = {
      {"viewer takes nothing unasked", false, true, true, offerMsg(1, "a", 1, 1, 1, 1),
       "those files were not asked for"},
      {"unknown ask id", true, true, true, offerMsg(1, "a", 1, 1, 1, 1, 7), "those files were not asked for"},
      {"paste without Pasted", true, false, true, offerMsg(1, "a", 1, 1, 1, 1, 0, true),
       "files cannot be pasted on that computer"},
      {"10,001 files", true, true, true, offerMsg(1, "a", 1, 1, 10001, 1), "the offer makes no sense"},
      {"no files", true, true, true, offerMsg(1, "a", 1, 1, 0, 1), "the offer makes no sense"},
      {"negative size", true, true, true, offerMsg(1, "a", -1, 1, 1, 1), "the offer makes no sense"},
      {"negative total", true, true, true, offerMsg(1, "a", 1, 1, 1, -1), "the offer makes no sense"},
      {"turned off", true, true, false, offerMsg(1, "a", 1, 1, 1, 1), "file transfer is turned off on that computer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool allowed = c.allowed;
    start(c.unasked, c.pasted, [allowed] { return allowed; });
    handle(c.offer);
    EXPECT_EQ(wire_->CancelOf(1, proto::kToSender), c.reason);
    EXPECT_EQ(wire_->Count(proto::type::FileAccept), 0u);
    EXPECT_TRUE(m_->Transfers().empty());
    m_.reset();
  }
}

TEST_F(Receiving, OneFileIdArrivesOnce) {
  start();
  handle(offerMsg(1, "a", 10, 1, 2, 20));
  ASSERT_TRUE(accepted(1));
  handle(offerMsg(1, "b", 10, 1, 2, 20));
  EXPECT_EQ(wire_->CancelOf(1, proto::kToSender), "that file is already arriving");
}

TEST_F(Receiving, MoreThanOfferedFailsTheBatch) {
  start();
  for (uint32_t id = 1; id <= 10; ++id) handle(offerMsg(id, "f" + std::to_string(id), 1, 5, 10, 10));
  for (uint32_t id = 1; id <= 10; ++id) ASSERT_TRUE(accepted(id));
  handle(offerMsg(11, "f11", 1, 5, 10, 10));
  EXPECT_EQ(wire_->CancelOf(11, proto::kToSender), "more is being sent than was offered");
  Transfer t = finalOnly(*m_);
  EXPECT_EQ(t.State, StateFailed);
  EXPECT_EQ(t.Err, "more is being sent than was offered");
  // The files in flight are given up and leave nothing behind; later offers are refused.
  EXPECT_TRUE(eventually([&] { return partFiles(dir_ / "dl").empty(); }));
  handle(offerMsg(12, "f12", 1, 5, 10, 10));
  EXPECT_EQ(wire_->CancelOf(12, proto::kToSender), "cancelled");

  // Sizes may exceed the total by 16 MiB, not more.
  handle(offerMsg(20, "x", 10 + 16777216, 6, 2, 10));
  ASSERT_TRUE(accepted(20));
  handle(offerMsg(21, "y", 1, 6, 2, 10));
  EXPECT_EQ(wire_->CancelOf(21, proto::kToSender), "more is being sent than was offered");
  handle(offerMsg(30, "z", INT64_MAX, 7, 1, INT64_MAX));
  ASSERT_TRUE(accepted(30));
}

size_t threadCount() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// Offers beyond a bounded number of files under way are refused with a text the sender shows,
// and no batch is made for them.
TEST_F(Receiving, FilesArriveAtOnceUpToABound) {
  timeouts_.Idle = 30s;  // nothing times out meanwhile
  start();
  const size_t before = threadCount();
  const uint32_t flood = 200, bound = 16;
  const std::string text = "too many files are arriving at once";
  handle(offerMsg(1, "first", 10, 9000, 2, 20));  // one file of two of batch 9000
  for (uint32_t id = 2; id <= flood; ++id) {
    handle(offerMsg(id, "f" + std::to_string(id), 10, id, 1, 10));
    if (id > bound) {
      ASSERT_EQ(wire_->CancelOf(id, proto::kToSender), text) << id;
    }
  }
  ASSERT_TRUE(eventually([&] { return partFiles(dir_ / "dl").size() == bound; })) << partFiles(dir_ / "dl").size();
  EXPECT_EQ(wire_->Count(proto::type::FileAccept), bound);
  EXPECT_EQ(m_->Transfers().size(), bound);
  EXPECT_LE(threadCount(), before + bound + 4);

  // The second file of a batch under way is refused too, and its batch ends with the text.
  // Room again once a file has ended: a file gives up its place before anything shows it
  // ended (its part file going, its cancel sent), so an offer made as soon as the part file
  // is gone is taken, even while the cancel is still held in a channel that is not read.
  wire_->Hold(true);
  handle(offerMsg(flood + 1, "second", 10, 9000, 2, 20));
  ASSERT_TRUE(eventually([&] { return partFiles(dir_ / "dl").size() == bound - 1; }));
  handle(offerMsg(flood + 2, "later.txt", 5, flood + 2, 1, 5));
  wire_->Hold(false);
  EXPECT_EQ(wire_->CancelOf(flood + 1, proto::kToSender), text);
  EXPECT_EQ(wire_->CancelOf(1, proto::kToSender), "cancelled");
  ASSERT_EQ(m_->Transfers()[0].State, StateFailed);
  EXPECT_EQ(m_->Transfers()[0].Err, text);

  // The next offer arrives whole.
  ASSERT_TRUE(accepted(flood + 2));
  handle(chunkMsg(flood + 2, "later"));
  handle(proto::FileID(proto::type::FileEnd, flood + 2));
  ASSERT_TRUE(doneFolder(flood + 2));
  EXPECT_EQ(test::ReadFile(dir_ / "dl/later.txt"), "later");
}

// Refusals wait on one task for a channel that the other computer stopped reading.
TEST_F(Receiving, RefusalsToAFloodThatDoesNotReadTakeNoThreadEach) {
  timeouts_.Idle = 30s;
  start();
  const size_t before = threadCount();
  wire_->Hold(true);
  for (uint32_t id = 1; id <= 600; ++id) handle(offerMsg(id, "f", 10, id, 1, 10));
  EXPECT_LE(threadCount(), before + 16 + 4);
  wire_->Hold(false);
  EXPECT_EQ(wire_->CancelOf(17, proto::kToSender), "too many files are arriving at once");
}

TEST_F(Receiving, TakenNamesAreNumberedAndNothingIsReplaced) {
  start();
  ASSERT_FALSE(makeDirs(dir_ / "dl/a", 0755));
  test::WriteFile(dir_ / "dl/report.pdf", "first");
  test::WriteFile(dir_ / "dl/report (1).pdf", "second");
  const char* files[][2] = {{"report.pdf", "third"}, {"a/b/c.txt", "c"}, {"a/d.txt", "d"}, {"e.txt", "eeeeee"}};
  uint32_t id = 0;
  for (auto& f : files) {
    sendWhole(++id, f[0], f[1], 1, 4, 13);
    ASSERT_TRUE(doneFolder(id));
  }
  Transfer t = finalOnly(*m_);
  ASSERT_EQ(t.State, StateDone) << t.Err;
  EXPECT_EQ(test::ReadFile(dir_ / "dl/report.pdf"), "first");
  EXPECT_EQ(test::ReadFile(dir_ / "dl/report (1).pdf"), "second");
  EXPECT_EQ(test::ReadFile(dir_ / "dl/report (2).pdf"), "third");
  EXPECT_EQ(test::ReadFile(dir_ / "dl/a (1)/b/c.txt"), "c");
  EXPECT_EQ(test::ReadFile(dir_ / "dl/a (1)/d.txt"), "d");
  EXPECT_EQ(treeOf(dir_ / "dl/a"), (std::map<std::string, std::string>{}));
  EXPECT_EQ(t.Placed, (std::vector<std::string>{dir_ / "dl/report (2).pdf", dir_ / "dl/a (1)", dir_ / "dl/e.txt"}));
  EXPECT_EQ(t.Finished, 4);
}

// Received names are outside data: whatever arrives lands inside the receiving folder, under a
// clean name, or is refused, and nothing that exists is changed.
TEST_F(Receiving, HostileNamesStayInsideTheFolder) {
  start();
  ASSERT_FALSE(makeDirs(dir_ / "dl", 0755));
  ASSERT_FALSE(makeDirs(dir_ / "outside", 0755));
  test::WriteFile(dir_ / "victim", "keep");
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "dl/ln").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "victim").c_str(), (dir_ / "dl/victim").c_str()), 0);
  std::string deep;
  for (int i = 0; i < 33; ++i) deep += "d/";
  const std::string names[] = {
      "../escape",      "/etc/passwd",   "a/../../b",         "..\\..\\x",      "ln/inside.txt",
      "victim",         "ln",            "CON",               "x/./y",          "a//b",
      "",               deep + "f",      std::string(241, 'n'), std::string("nul\0l", 5), "q:\"<>|?*.txt",
      "trail. . /f ",   "\x01\x02",      "\xff\xfe.txt",      "a/\xc0\xaf../b",  "...",
  };
  uint32_t id = 0;
  for (const auto& n : names) {
    ++id;
    handle(offerMsg(id, n, 2, id, 1, 2));
    if (!acceptedOrRefused(id)) continue;  // refused as a whole
    handle(chunkMsg(id, "ok"));
    handle(proto::FileID(proto::type::FileEnd, id));
    ASSERT_TRUE(doneFolder(id)) << n;
  }
  EXPECT_EQ(test::ReadFile(dir_ / "victim"), "keep");
  EXPECT_EQ(treeOf(dir_ / "outside"), (std::map<std::string, std::string>{}));
  auto top = treeOf(dir_.path());
  for (const auto& [rel, content] : top) {
    bool inside = rel.rfind("dl/", 0) == 0 || rel == "outside/" || rel == "victim" || rel == "staging/";
    EXPECT_TRUE(inside) << rel;
  }
  // Links in the way were neither followed nor replaced.
  char buf[256] = {};
  ASSERT_GT(readlink((dir_ / "dl/victim").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf), dir_ / "victim");
  EXPECT_EQ(test::ReadFile(dir_ / "dl/victim (1)"), "ok");
  EXPECT_EQ(test::ReadFile(dir_ / "dl/ln (1)/inside.txt"), "ok");
  EXPECT_EQ(test::ReadFile(dir_ / "dl/_CON"), "ok");
  EXPECT_EQ(test::ReadFile(dir_ / "dl/.._.._x"), "ok");
  // A refused name fails its batch with the reason.
  bool sawRefusal = false;
  for (auto& t : m_->Transfers()) {
    if (t.Err == "it could not be saved: \"../escape\" is not a name a file can be saved under") sawRefusal = true;
  }
  EXPECT_TRUE(sawRefusal);
  EXPECT_TRUE(partFiles(dir_.path()).empty());
}

TEST_F(Receiving, BadEndingsLeaveNoHalfFile) {
  start();
  using After = std::function<std::vector<Bytes>(uint32_t id)>;
  struct Case {
    const char* what;
    After after;         // after the offer of a 10-byte file and its acceptance
    std::string reason;  // sent to the sender
    std::string err;     // shown on the batch
    State state = StateFailed;
  } cases[] = {
      {"early end",
       [](uint32_t id) { return std::vector<Bytes>{chunkMsg(id, "12345"), proto::FileID(proto::type::FileEnd, id)}; },
       "the file arrived incomplete", "the file arrived incomplete"},
      {"too much", [](uint32_t id) { return std::vector<Bytes>{chunkMsg(id, "12345678901")}; },
       "more arrived than the file was said to hold", "more arrived than the file was said to hold"},
      {"silence", [](uint32_t id) { return std::vector<Bytes>{chunkMsg(id, "123")}; }, "stalled",
       "the transfer stopped moving"},
      {"sender cancels",
       [](uint32_t id) {
         return std::vector<Bytes>{chunkMsg(id, "1"), proto::FileCancel(proto::kToReceiver, id, "cancelled")};
       },
       "", "cancelled on the other computer", StateCancelled},
      {"sender fails",
       [](uint32_t id) {
         return std::vector<Bytes>{
             proto::FileCancel(proto::kToReceiver, id, "the file changed while it was being sent")};
       },
       "", "the other computer stopped: the file changed while it was being sent"},
  };
  uint32_t id = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    std::string name = std::string("f") + std::to_string(id);
    handle(offerMsg(id, name, 10, id, 1, 10));
    ASSERT_TRUE(accepted(id));
    ASSERT_EQ(partFiles(dir_ / "dl").size(), 1u);
    for (const auto& m : c.after(id)) handle(m);
    if (!c.reason.empty()) {
      EXPECT_EQ(wire_->CancelOf(id, proto::kToSender), c.reason);
    }
    std::optional<Transfer> t;
    ASSERT_TRUE(eventually([&] {
      for (auto& x : m_->Transfers()) {
        if (x.Name == name && x.State >= StateDone) t = x;
      }
      return t.has_value();
    }));
    EXPECT_EQ(t->State, c.state);
    EXPECT_EQ(t->Err, c.err);
    EXPECT_TRUE(eventually([&] { return partFiles(dir_ / "dl").empty(); }));
    EXPECT_EQ(access((dir_ / "dl/" + name).c_str(), F_OK), -1);
  }
}

TEST_F(Receiving, AnAbortOfferEndsTheBatch) {
  start();
  handle(offerMsg(1, "a", 1, 3, 2, 2));
  ASSERT_TRUE(accepted(1));
  proto::FileOffer abort;
  abort.Batch = 3;
  abort.Abort = "b could not be read: Permission denied";
  handle(proto::JSON(proto::type::FileOffer, abort));
  Transfer t = finalOnly(*m_);
  EXPECT_EQ(t.State, StateFailed);
  EXPECT_EQ(t.Err, "the other computer stopped: b could not be read: Permission denied");
  EXPECT_TRUE(eventually([&] { return partFiles(dir_ / "dl").empty(); }));
}

TEST_F(Receiving, CancelHereTellsTheSender) {
  start();
  handle(offerMsg(1, "a", 100, 1, 1, 100));
  ASSERT_TRUE(accepted(1));
  handle(chunkMsg(1, "half"));
  auto list = m_->Transfers();
  ASSERT_EQ(list.size(), 1u);
  m_->Cancel(list[0].ID);
  EXPECT_EQ(wire_->CancelOf(1, proto::kToSender), "cancelled");
  Transfer t = finalOnly(*m_);
  EXPECT_EQ(t.State, StateCancelled);
  EXPECT_EQ(t.Err, "");
  EXPECT_TRUE(eventually([&] { return partFiles(dir_ / "dl").empty(); }));
  handle(offerMsg(2, "b", 1, 1, 1, 100));
  EXPECT_EQ(wire_->CancelOf(2, proto::kToSender), "cancelled");
}

TEST_F(Receiving, PiecesFasterThanAgreedEndTheFile) {
  start();
  access_->Gate();  // the file is not placed yet while its pieces pile up
  handle(offerMsg(1, "a", 1000, 1, 1, 1000));
  for (int i = 0; i < 201; ++i) handle(chunkMsg(1, "x"));
  access_->Open();
  EXPECT_EQ(wire_->CancelOf(1, proto::kToSender), "it sent faster than agreed");
  Transfer t = finalOnly(*m_);
  EXPECT_EQ(t.Err, "it sent faster than agreed");
  EXPECT_TRUE(eventually([&] { return partFiles(dir_ / "dl").empty(); }));
}

TEST_F(Receiving, MissingFolderFailsTheBatch) {
  start();
  access_->Fail(Error::New("the Downloads folder cannot be found"));
  handle(offerMsg(1, "a", 1, 1, 1, 1));
  EXPECT_EQ(wire_->CancelOf(1, proto::kToSender), "the Downloads folder cannot be found");
  EXPECT_EQ(finalOnly(*m_).Err, "the Downloads folder cannot be found");
}

TEST_F(Receiving, UnusableFolderFailsTheBatch) {
  start();
  test::WriteFile(dir_ / "dl", "a file where the folder should be");
  handle(offerMsg(1, "a", 1, 1, 1, 1));
  std::string text = "mkdir " + (dir_ / "dl") + ": Not a directory";
  EXPECT_EQ(wire_->CancelOf(1, proto::kToSender), text);
  EXPECT_EQ(finalOnly(*m_).Err, text);
}

TEST_F(Receiving, ToPasteBatchIsPastedOnceWhenComplete) {
  start();
  sendWhole(1, "one.txt", "1", 9, 3, 3, true);
  ASSERT_TRUE(doneFolder(1));
  sendWhole(2, "dir/two.txt", "2", 9, 3, 3, true);
  ASSERT_TRUE(doneFolder(2));
  {
    std::lock_guard<std::mutex> lk(mu_);
    EXPECT_TRUE(pastes_.empty());
  }
  EXPECT_EQ(wire_->Count(proto::type::FilePasted), 0u);
  sendWhole(3, "dir/three.txt", "3", 9, 3, 3, true);
  auto pasted = wire_->WaitFor(proto::type::FilePasted);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, proto::FileID(proto::type::FilePasted, 9));
  Transfer t = finalOnly(*m_);
  ASSERT_EQ(t.State, StateDone);
  // A fresh folder in the staging folder, named after the time and the batch.
  std::string folder = t.Folder;
  EXPECT_EQ(folder.rfind(dir_ / "staging/", 0), 0u) << folder;
  EXPECT_NE(baseName(folder).find("-" + std::to_string(t.ID)), std::string::npos);
  std::lock_guard<std::mutex> lk(mu_);
  ASSERT_EQ(pastes_.size(), 1u);
  EXPECT_EQ(pastes_[0], (std::vector<std::string>{folder + "/one.txt", folder + "/dir"}));
}

// Cancelled here while its last file is moved into place: the batch is neither pasted nor
// reported as arrived, and the file does not stay.
TEST_F(Receiving, CancelledWhileTheLastFileIsMovedIsNotPasted) {
  start();
  handle(offerMsg(1, "one.txt", 3, 9, 1, 3, 0, true));
  ASSERT_TRUE(accepted(1));
  // The staging sweep and the placing have gone through; the move is the next to act.
  ASSERT_TRUE(eventually([&] { return access_->Calls() == 2; }));
  access_->Gate();  // the move waits here
  handle(chunkMsg(1, "abc"));
  handle(proto::FileID(proto::type::FileEnd, 1));
  ASSERT_TRUE(eventually([&] { return access_->Held() == 1; }));
  m_->Cancel(m_->Transfers()[0].ID);
  access_->Open();
  EXPECT_EQ(wire_->CancelOf(1, proto::kToSender), "cancelled");
  Transfer t = finalOnly(*m_);
  EXPECT_EQ(t.State, StateCancelled);
  EXPECT_EQ(t.Finished, 0);
  EXPECT_TRUE(t.Placed.empty());
  m_.reset();  // every task has ended
  EXPECT_EQ(wire_->Count(proto::type::FileDone), 0u);
  EXPECT_EQ(wire_->Count(proto::type::FilePasted), 0u);
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_TRUE(pastes_.empty());
  auto left = treeOf(dir_ / "staging");
  for (auto& [rel, _] : left) EXPECT_EQ(rel.back(), '/') << rel;
}

// A file fetched for a program that pastes it lands flat in the folder asked for; it is the
// fetcher's to use, never put on this side's clipboard.
TEST_F(Receiving, AFetchedFileIsNeverPastedHere) {
  start(false);
  handle(proto::JSON(proto::type::FileSet, proto::FileSet{3, {"dir"}, 1, 4, {{"dir/a.txt", 4}}}));
  Result<std::string> path = Error::New("not yet");
  std::thread fetcher([&] { path = m_->FetchFile(0, dir_ / "here"); });
  auto get = wire_->WaitFor(proto::type::FileGet);
  ASSERT_TRUE(get);
  proto::FileGet g;
  ASSERT_TRUE(proto::ParseJSON(*get, &g));
  handle(offerMsg(1, "dir/a.txt", 4, 5, 1, 4, g.Ask));
  if (accepted(1)) {
    handle(chunkMsg(1, "data"));
    handle(proto::FileID(proto::type::FileEnd, 1));
  }
  fetcher.join();
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, dir_ / "here/a.txt");
  EXPECT_EQ(test::ReadFile(*path), "data");
  Transfer t = finalOnly(*m_);
  EXPECT_EQ(t.State, StateDone);
  m_.reset();
  EXPECT_EQ(wire_->Count(proto::type::FilePasted), 0u);
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_TRUE(pastes_.empty());
}

TEST_F(Receiving, PasteFailureIsReported) {
  start();
  pasteErr_ = Error::New("the clipboard is busy");
  sendWhole(1, "one.txt", "1", 4, 1, 1, true);
  auto pasted = wire_->WaitFor(proto::type::FilePasted);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, proto::FileID(proto::type::FilePasted, 4, "the clipboard is busy"));
  auto l = logs();
  EXPECT_NE(std::find(l.begin(), l.end(), "files: the files could not be put on the clipboard: the clipboard is busy"),
            l.end());
}

}  // namespace
}  // namespace qm::files
