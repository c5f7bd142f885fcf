// The Manager's own rules: announcements and requests, the list of transfers, cancelling and
// dismissing, the staging sweep and the end of the connection.
#include "files/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "files/test_helpers.h"

namespace qm::files {
namespace {

using namespace testing;

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> make(bool unasked, Timeouts t = fastTimeouts()) {
    Options o;
    o.Send = wire_.Send();
    o.Access = std::make_shared<FolderAccess>(dir_ / "dl", dir_ / "staging");
    o.Unasked = unasked;
    o.Allowed = [this] { return allowed_.load(); };
    o.OnChange = [this] { ++changes_; };
    o.Logf = Logf([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      logs_.push_back(line);
    });
    o.Done = done_;
    return Manager::New(std::move(o), t);
  }
  static Bytes setMsg(const proto::FileSet& s) { return proto::JSON(proto::type::FileSet, s); }
  std::vector<proto::FileGet> gets() {
    std::vector<proto::FileGet> out;
    for (auto& m : wire_.Of(proto::type::FileGet)) {
      proto::FileGet g;
      EXPECT_TRUE(proto::ParseJSON(m, &g));
      out.push_back(g);
    }
    return out;
  }
  std::vector<proto::FileSet> sets() {
    std::vector<proto::FileSet> out;
    for (auto& m : wire_.Of(proto::type::FileSet)) {
      proto::FileSet s;
      EXPECT_TRUE(proto::ParseJSON(m, &s));
      out.push_back(s);
    }
    return out;
  }

  test::TempDir dir_;
  Wire wire_;
  std::atomic<bool> allowed_{true};
  std::atomic<int> changes_{0};
  Signal done_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(ManagerTest, AnnouncementsAreCheckedWhenTheyArrive) {
  auto v = make(false);
  EXPECT_EQ(v->Standing(), proto::FileSet{});
  EXPECT_FALSE(v->Offered().second);

  proto::FileSet good{7, {"a", "b"}, 2, 30, {{"a", 10}, {"b/c", 20}}};
  struct Case {
    const char* what;
    proto::FileSet in;
    proto::FileSet want;
  } cases[] = {
      {"valid", good, good},
      {"no files", {7, {"a"}, 0, 0, {}}, {}},
      {"too many files", {7, {"a"}, 10001, 5, {}}, {}},
      {"negative total", {7, {"a"}, 1, -1, {{"a", 1}}}, {}},
      {"12 names", {8, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, 12, 1, {}},
       {8, {"1", "2", "3", "4", "5", "6", "7", "8"}, 12, 1, {}}},
      {"list shorter than the count", {9, {"a"}, 3, 3, {{"a", 1}, {"b", 2}}}, {9, {"a"}, 3, 3, {}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    int before = changes_;
    v->Handle(setMsg(c.in));
    EXPECT_EQ(v->Standing(), c.want);
    EXPECT_EQ(v->Offered().second, c.want.Count > 0);
    EXPECT_GT(changes_, before);
  }
  // The files list was dropped, so no file of it can be fetched.
  EXPECT_EQ(v->FetchFile(0, dir_ / "x").error().Message(), "that file is no longer on offer");

  proto::FileSet big{10, {"d"}, 2001, 2001, {}};
  for (int i = 0; i < 2001; ++i) big.Files.push_back({"d/" + std::to_string(i), 1});
  v->Handle(setMsg(big));
  EXPECT_TRUE(v->Standing().Files.empty());
  EXPECT_EQ(v->Standing().Count, 2001);

  // A body that does not decode changes nothing.
  v->Handle(setMsg(good));
  Bytes bad = {proto::type::FileSet, '{', '"', 's'};
  v->Handle(bad);
  v->Handle(Bytes{proto::type::FileSet});
  EXPECT_EQ(v->Standing(), good);

  // The host takes no announcements.
  auto h = make(true);
  h->Handle(setMsg(good));
  EXPECT_EQ(h->Standing(), proto::FileSet{});
}

TEST_F(ManagerTest, FetchAsksOnceAndWaitsForAnAnswer) {
  auto v = make(false);
  v->Handle(setMsg({3, {"photos", "notes.txt"}, 2, 10, {{"photos/a.jpg", 4}, {"notes.txt", 6}}}));
  v->Fetch();
  v->Fetch();
  EXPECT_EQ(gets(), (std::vector<proto::FileGet>{{1, 3, -1}}));
  EXPECT_FALSE(v->Offered().second);
  EXPECT_EQ(v->Standing().Set, 3u);
  auto list = v->Transfers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Incoming);
  EXPECT_EQ(list[0].State, StateWaiting);
  EXPECT_EQ(list[0].Name, "photos");
  EXPECT_EQ(list[0].Count, 2);
  EXPECT_EQ(list[0].Total, 10);
  // No file within the wait.
  Transfer t = finalOnly(*v);
  EXPECT_EQ(t.State, StateFailed);
  EXPECT_EQ(t.Err, "the other computer did not send the files");

  // A new announcement shows again; dismissing hides it without asking.
  v->Handle(setMsg({4, {"x"}, 1, 1, {{"x", 1}}}));
  EXPECT_TRUE(v->Offered().second);
  v->DismissOffer();
  EXPECT_FALSE(v->Offered().second);
  EXPECT_EQ(v->Standing().Set, 4u);
  v->Fetch();
  EXPECT_EQ(gets().size(), 1u);

  // The host's refusal ends the request at once.
  v->Handle(setMsg({5, {"y"}, 1, 1, {{"y", 1}}}));
  v->Fetch();
  ASSERT_EQ(gets().size(), 2u);
  EXPECT_EQ(gets()[1], (proto::FileGet{2, 5, -1}));
  proto::FileOffer abort;
  abort.Ask = 2;
  abort.Abort = "those files are no longer on offer";
  v->Handle(proto::JSON(proto::type::FileOffer, abort));
  ASSERT_TRUE(eventually([&] { return v->Transfers().back().State == StateFailed; }));
  EXPECT_EQ(v->Transfers().back().Err, "the other computer stopped: those files are no longer on offer");
}

TEST_F(ManagerTest, FetchFileNeedsAListedFile) {
  auto v = make(false);
  v->Handle(setMsg({3, {"a"}, 1, 4, {{"dir/a.txt", 4}}}));
  for (int index : {-1, 1, 5}) {
    EXPECT_EQ(v->FetchFile(index, dir_ / "x").error().Message(), "that file is no longer on offer") << index;
  }
  EXPECT_TRUE(gets().empty());
  auto r = v->FetchFile(0, dir_ / "x");  // nobody answers
  EXPECT_EQ(r.error().Message(), "the other computer did not send the files");
  EXPECT_EQ(gets(), (std::vector<proto::FileGet>{{1, 3, 0}}));
  Transfer t = finalOnly(*v);
  EXPECT_EQ(t.Name, "a.txt");
  EXPECT_TRUE(t.Paste);
}

TEST_F(ManagerTest, AnnouncingAndAnsweringRequests) {
  Timeouts t = fastTimeouts();
  t.Accept = 30s;
  auto h = make(true, t);
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(dir_ / ("f" + std::to_string(i)));
    test::WriteFile(paths.back(), std::string(i + 1, 'x'));
  }
  h->Announce(paths);
  ASSERT_EQ(sets().size(), 1u);
  proto::FileSet s = sets()[0];
  EXPECT_EQ(s.Set, 1u);
  EXPECT_EQ(s.Names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  EXPECT_EQ(s.Count, 6);
  EXPECT_EQ(s.Total, 21);
  ASSERT_EQ(s.Files.size(), 6u);
  EXPECT_EQ(s.Files[5], (proto::FileEntry{"f5", 6}));

  auto refusedAsk = [&](uint32_t ask) {
    return wire_.WaitFor(proto::type::FileOffer, [&](const Bytes& m) {
      proto::FileOffer o = offerOf(m);
      return o.Ask == ask && o.Abort == "those files are no longer on offer" && o.ID == 0 && o.Batch == 0;
    }).has_value();
  };
  h->Handle(proto::JSON(proto::type::FileGet, proto::FileGet{1, 0, 0}));
  EXPECT_TRUE(refusedAsk(1));
  h->Handle(proto::JSON(proto::type::FileGet, proto::FileGet{2, 2, 0}));
  EXPECT_TRUE(refusedAsk(2));
  h->Handle(proto::JSON(proto::type::FileGet, proto::FileGet{3, 1, 6}));
  EXPECT_TRUE(refusedAsk(3));
  allowed_ = false;
  h->Handle(proto::JSON(proto::type::FileGet, proto::FileGet{4, 1, 0}));
  EXPECT_TRUE(refusedAsk(4));
  allowed_ = true;

  // Any negative index asks for every file.
  h->Handle(proto::JSON(proto::type::FileGet, proto::FileGet{5, 1, -5}));
  auto first = wire_.WaitFor(proto::type::FileOffer, [](const Bytes& m) { return offerOf(m).ID != 0; });
  ASSERT_TRUE(first);
  proto::FileOffer o = offerOf(*first);
  EXPECT_EQ(o, (proto::FileOffer{1, "f0", 1, 1, 6, 21, 5, false, ""}));
  auto list = h->Transfers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Incoming);
  EXPECT_EQ(list[0].Count, 6);

  // A new announcement replaces the old one; an empty one withdraws it, once.
  h->Announce({paths[2]});
  ASSERT_EQ(sets().size(), 2u);
  EXPECT_EQ(sets()[1], (proto::FileSet{2, {"f2"}, 1, 3, {{"f2", 3}}}));
  h->Handle(proto::JSON(proto::type::FileGet, proto::FileGet{6, 1, 0}));
  EXPECT_TRUE(refusedAsk(6));
  h->Announce({});
  ASSERT_EQ(sets().size(), 3u);
  EXPECT_EQ(sets()[2], proto::FileSet{});
  h->Announce({});
  EXPECT_EQ(sets().size(), 3u);
  // Nothing is announced while transfer is off, or when the files cannot be read.
  allowed_ = false;
  h->Announce(paths);
  EXPECT_EQ(sets().size(), 3u);
  allowed_ = true;
  h->Announce({dir_ / "missing"});
  EXPECT_EQ(sets().size(), 3u);
  std::lock_guard<std::mutex> lk(mu_);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "files: the copied files are not offered: lstat " + (dir_ / "missing") + ": No such file or directory");
}

TEST_F(ManagerTest, LargeAnnouncementsCarryNoList) {
  auto h = make(true);
  ASSERT_FALSE(makeDirs(dir_ / "many", 0755));
  for (int i = 0; i < 2001; ++i) close(creat((dir_ / ("many/" + std::to_string(i))).c_str(), 0644));
  h->Announce({dir_ / "many"});
  ASSERT_EQ(sets().size(), 1u);
  EXPECT_EQ(sets()[0].Count, 2001);
  EXPECT_TRUE(sets()[0].Files.empty());
  EXPECT_EQ(sets()[0].Names, (std::vector<std::string>{"many"}));
}

TEST_F(ManagerTest, DismissAndCancelRules) {
  auto h = make(true);
  h->Handle(offerMsg(1, "moving", 10, 1, 1, 10));
  h->Handle(offerMsg(2, "failing", 10, 2, 1, 10));
  h->Handle(offerMsg(3, "empty", 0, 3, 1, 0));
  ASSERT_TRUE(eventually([&] { return wire_.Count(proto::type::FileAccept) == 3; }));
  h->Handle(proto::FileCancel(proto::kToReceiver, 2, "no answer"));
  h->Handle(proto::FileID(proto::type::FileEnd, 3));
  auto state = [&](uint64_t id) { return transferOf(*h, id) ? transferOf(*h, id)->State : State(-1); };
  ASSERT_TRUE(eventually([&] { return state(2) == StateFailed && state(3) == StateDone; }));
  EXPECT_EQ(state(1), StateMoving);

  h->Dismiss(1);
  EXPECT_EQ(state(1), StateMoving);
  h->Cancel(3);
  EXPECT_EQ(state(3), StateDone);
  EXPECT_EQ(transferOf(*h, 3)->Err, "");
  h->Cancel(99);
  h->Dismiss(99);
  int before = changes_;
  h->Dismiss(2);
  EXPECT_FALSE(transferOf(*h, 2));
  EXPECT_GT(changes_, before);
  h->Cancel(1);
  EXPECT_EQ(state(1), StateCancelled);
  h->Dismiss(1);
  h->Dismiss(3);
  EXPECT_TRUE(h->Transfers().empty());
}

TEST_F(ManagerTest, StagingSweepRemovesWhatIsADayOld) {
  std::string staging = dir_ / "staging";
  ASSERT_FALSE(makeDirs(staging + "/old/inner", 0755));
  ASSERT_FALSE(makeDirs(staging + "/recent", 0755));
  test::WriteFile(staging + "/old/inner/f", "x");
  test::WriteFile(staging + "/old-file", "x");
  test::WriteFile(dir_ / "outside", "keep");
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (staging + "/old-link").c_str()), 0);
  auto age = [&](const std::string& p, std::chrono::hours h) {
    auto when = std::chrono::system_clock::now() - h;
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  age(staging + "/old", std::chrono::hours(25));
  age(staging + "/old-file", std::chrono::hours(25));
  age(staging + "/old-link", std::chrono::hours(25));
  age(staging + "/recent", std::chrono::hours(23));
  age(dir_ / "outside", std::chrono::hours(25));

  auto m = make(true, Timeouts{});
  ASSERT_TRUE(eventually([&] { return access((staging + "/old").c_str(), F_OK) != 0; }));
  EXPECT_TRUE(eventually([&] { return access((staging + "/old-link").c_str(), F_OK) != 0; }));
  EXPECT_EQ(access((staging + "/old-file").c_str(), F_OK), -1);
  EXPECT_EQ(access((staging + "/recent").c_str(), F_OK), 0);
  EXPECT_EQ(test::ReadFile(dir_ / "outside"), "keep");
}

TEST_F(ManagerTest, StagedPathsLieInsideTheStagingFolder) {
  auto h = make(true);
  std::string s = dir_ / "staging";
  EXPECT_EQ(*h->Staging(), s);
  EXPECT_TRUE(h->Staged({s + "/1-1/a.txt", s + "//2-2/dir/"}));
  EXPECT_FALSE(h->Staged({}));
  EXPECT_FALSE(h->Staged({s + "/1-1/a.txt", dir_ / "other.txt"}));
  EXPECT_FALSE(h->Staged({s}));
  EXPECT_FALSE(h->Staged({s + "-other/a"}));
  EXPECT_FALSE(h->Staged({s + "/../escape"}));
}

TEST_F(ManagerTest, TheConnectionEndingFinishesEverything) {
  Timeouts t = fastTimeouts();
  t.Accept = t.Answer = 30s;
  auto v = make(false, t);
  test::WriteFile(dir_ / "f", "x");
  ASSERT_FALSE(v->SendFiles({dir_ / "f"}));
  ASSERT_FALSE(v->SendFiles({dir_ / "f"}));
  v->Handle(setMsg({3, {"a"}, 1, 4, {{"a", 4}}}));
  v->Fetch();
  Result<std::string> fetched = Error::New("not yet");
  std::thread fetcher([&] { fetched = v->FetchFile(0, dir_ / "x"); });
  ASSERT_TRUE(eventually([&] { return v->Transfers().size() == 4; }));
  done_.Close();
  fetcher.join();
  EXPECT_EQ(fetched.error().Message(), "the connection ended");
  ASSERT_TRUE(eventually([&] {
    for (auto& x : v->Transfers()) {
      if (x.State != StateFailed || x.Err != "the connection ended") return false;
    }
    return true;
  }));
  EXPECT_EQ(v->SendFiles({dir_ / "f"}).Message(), "the connection ended");
  v->Handle(setMsg({4, {"a"}, 1, 4, {{"a", 4}}}));
  v->Fetch();
  EXPECT_TRUE(eventually([&] { return v->Transfers().back().State == StateFailed; }));
}

}  // namespace
}  // namespace qm::files
