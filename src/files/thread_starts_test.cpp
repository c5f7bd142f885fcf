// A Manager on a system out of threads: every task it cannot start is a visible failure (of
// the Manager, of a batch, of a file refused to its sender), never work that silently waits
// for ever. Each case runs in a child process with room for just so many more threads; what
// the child makes lives in the body, so that it is cleaned up before the child exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/thread.h"
#include "files/test_helpers.h"
#include "support/no_threads.h"

namespace qm::files {
namespace {

using namespace testing;

// One side of a connection whose other end the test plays.
struct Side {
  explicit Side(bool unasked, Timeouts t = fastTimeouts()) : unasked(unasked), t(t) {}
  void start() {
    Options o;
    o.Send = wire.Send();
    o.Access = std::make_shared<FolderAccess>(dir / "dl", dir / "staging");
    o.Unasked = unasked;
    m = Manager::New(std::move(o), t);
  }
  std::optional<Transfer> only() const {
    auto list = m->Transfers();
    if (list.size() != 1) return std::nullopt;
    return list[0];
  }
  ~Side() { m.reset(); }  // before the wire and the folders

  bool unasked;
  Timeouts t;
  test::TempDir dir;
  Wire wire;
  std::unique_ptr<Manager> m;
};

// A manager without its sending task (or the one that sends replies) would take work and
// never do it: it says why it cannot work, and what it is given (files to send, a fetch)
// fails at once. Without only the staging sweep it works (the sweep runs again with the next
// manager).
TEST(ThreadStarts, AManagerWhoseTasksCannotStartTakesNoWork) {
  struct Case {
    int room;
    bool works;
  } cases[] = {{0, false}, {1, false}, {2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "room for " << c.room << " threads");
    test::ExpectInChild([c] {
      alarm(60);
      Side s(false);
      std::string file = s.dir / "a.txt";
      test::WriteFile(file, "hello");
      test::LeaveRoomForThreads(c.room);
      s.start();
      test::GiveBackRoom();
      if (bool(s.m->Err()) == c.works) return false;
      Error sent = s.m->SendFiles({file});
      s.m->Handle(proto::JSON(proto::type::FileSet, proto::FileSet{3, {"b"}, 1, 4, {{"b", 4}}}));
      s.m->Fetch();
      auto list = s.m->Transfers();
      if (list.size() != 2) return false;
      if (c.works) {
        return !sent && s.wire.WaitFor(proto::type::FileOffer).has_value() &&
               s.wire.WaitFor(proto::type::FileGet).has_value();
      }
      const std::string why = s.m->Err().Message();
      return sent && sent.Is(ErrNoThread) && sent.Message() == why && list[0].State == StateFailed &&
             list[0].Err == why && list[1].State == StateFailed && list[1].Err == why &&
             s.wire.Count(proto::type::FileGet) == 0;
    });
  }
}

// A fetch whose answer nobody could wait for fails at once, and asks for nothing.
TEST(ThreadStarts, AFetchThatCannotWaitForItsAnswerFails) {
  test::ExpectInChild([] {
    alarm(60);
    Side s(false);
    s.start();
    s.m->Handle(proto::JSON(proto::type::FileSet, proto::FileSet{3, {"a"}, 1, 4, {{"a", 4}}}));
    test::LeaveRoomForThreads(0);
    s.m->Fetch();
    test::GiveBackRoom();
    auto t = s.only();
    return t && t->State == StateFailed && t->Err.find("no thread could be started") != std::string::npos &&
           s.wire.Count(proto::type::FileGet) == 0;
  });
}

// A single fetch needs no thread of its own for its answer wait: its caller waits anyway.
TEST(ThreadStarts, AFetchedFileWaitsForItsAnswerWithoutAThread) {
  test::ExpectInChild([] {
    alarm(60);  // a fetch that waits for an answer no task watches waits for ever
    Side s(false);
    s.start();
    s.m->Handle(proto::JSON(proto::type::FileSet, proto::FileSet{3, {"a"}, 1, 4, {{"a", 4}}}));
    test::LeaveRoomForThreads(0);
    auto r = s.m->FetchFile(0, s.dir / "x");  // nobody answers
    test::GiveBackRoom();
    return !r.ok() && r.error().Message() == "the other computer did not send the files" &&
           s.wire.Count(proto::type::FileGet) == 1;
  });
}

// A file that no task can receive is refused to its sender, and its batch fails; the file's
// id is free again for a later offer.
TEST(ThreadStarts, AFileNoTaskCanReceiveIsRefused) {
  test::ExpectInChild([] {
    alarm(60);
    Side s(true);
    s.start();
    test::LeaveRoomForThreads(0);
    s.m->Handle(offerMsg(7, "a.txt", 4, 3, 2, 8));
    auto reason = s.wire.CancelOf(7, proto::kToSender);
    test::GiveBackRoom();
    auto t = s.only();
    if (!reason || *reason != ErrNoThread.Message() || !t || t->State != StateFailed || t->Err != *reason) {
      return false;
    }
    if (s.wire.Count(proto::type::FileAccept) != 0 || !partFiles(s.dir.path()).empty()) return false;
    // Later files of that batch are refused; the id is taken by a new batch.
    s.m->Handle(offerMsg(8, "b.txt", 4, 3, 2, 8));
    s.m->Handle(offerMsg(7, "a.txt", 4, 4, 1, 4));
    return s.wire.CancelOf(8, proto::kToSender) == "cancelled" &&
           s.wire.WaitFor(proto::type::FileAccept).has_value();
  });
}

// The sweep of stale ".part" files in Downloads that could not start is tried again by the
// next file that lands there.
TEST(ThreadStarts, AStalePartSweepThatCouldNotStartIsTriedAgain) {
  test::ExpectInChild([] {
    alarm(60);
    Side s(true);
    std::string dl = s.dir / "dl";
    std::string stale = dl + "/old.txt.k3j9x0qz.part";
    if (makeDirs(dl, 0755)) return false;
    test::WriteFile(stale, "x");
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time(nullptr) - 25 * 3600;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, stale.c_str(), ts, 0) != 0) return false;
    s.start();
    auto arrive = [&](uint32_t id, uint32_t batch) {
      s.m->Handle(offerMsg(id, "f" + std::to_string(id), 2, batch, 1, 2));
      s.m->Handle(chunkMsg(id, "hi"));
      s.m->Handle(proto::FileID(proto::type::FileEnd, id));
      return s.wire.WaitFor(proto::type::FileDone, [&](const Bytes& m) {
        uint32_t i;
        return proto::ParseFileID(m, &i) && i == id;
      }).has_value();
    };
    test::LeaveRoomForThreads(1);  // the first file's own task, and no sweep beside it
    bool first = arrive(1, 1);
    test::GiveBackRoom();
    struct stat st{};
    bool kept = lstat(stale.c_str(), &st) == 0;
    if (!first || !kept || !arrive(2, 2)) return false;
    return eventually([&] { return lstat(stale.c_str(), &st) != 0; });
  });
}

}  // namespace
}  // namespace qm::files
