// Two Managers, a viewer's and a host's, talking over an in-memory channel with a bounded
// buffer: whole transfers both ways, pasting across, cancelling, the connection ending, stalls.
#include <gtest/gtest.h>
#include <unistd.h>

#include "files/test_helpers.h"
#include "support/message_pipe.h"

namespace qm::files {
namespace {

using namespace testing;

class Pair : public ::testing::Test {
 protected:
  void start(Timeouts t = {}) { start(t, t); }
  void start(Timeouts vt, Timeouts ht) {
    viewerAccess_ = std::make_shared<FolderAccess>(dir_ / "viewer/dl", dir_ / "viewer/staging");
    hostAccess_ = std::make_shared<FolderAccess>(dir_ / "host/dl", dir_ / "host/staging");
    Options vo;
    vo.Access = viewerAccess_;
    Options ho;
    ho.Access = hostAccess_;
    ho.Unasked = true;
    ho.Pasted = [this](const std::vector<std::string>& paths) {
      std::lock_guard<std::mutex> lk(mu_);
      pastes_.push_back(paths);
      return Error();
    };
    c_.Start(std::move(vo), std::move(ho), vt, ht);
  }
  void TearDown() override { c_.Stop(); }

  // Chunks towards the host take at least a millisecond each, so a big file is in flight a while.
  void slowTowardsHost() {
    c_.pipe->SetTap(1, [](const Bytes& m) {
      if (m[0] == proto::type::FileChunk) std::this_thread::sleep_for(1ms);
      return true;
    });
  }
  static bool allFinal(const Manager& m, size_t n) {
    auto list = m.Transfers();
    if (list.size() != n) return false;
    for (auto& t : list) {
      if (t.State < StateDone) return false;
    }
    return true;
  }
  // Waits until the host has taken part of its one incoming file.
  void waitHostMidFile() {
    ASSERT_TRUE(eventually([&] {
      auto l = c_.host->Transfers();
      return l.size() == 1 && l[0].Done > 0;
    }));
  }

  std::string makeSource() {
    std::string src = dir_ / "src";
    EXPECT_FALSE(makeDirs(src + "/tree/a/b", 0755));
    EXPECT_FALSE(makeDirs(src + "/tree/empty-dir", 0755));
    test::WriteFile(src + "/notes.txt", "some notes\n");
    test::WriteFile(src + "/empty.txt", "");
    test::WriteFile(src + "/exact.bin", randomBytes(15360, 1));
    test::WriteFile(src + "/plus1.bin", randomBytes(15361, 2));
    test::WriteFile(src + "/big.bin", randomBytes(3 << 20, 3));
    test::WriteFile(src + "/tree/a/b/deep.txt", "deep");
    test::WriteFile(src + "/tree/ünï cödé.txt", "unicode");
    test::WriteFile(src + "/tree/CON.txt", "reserved");
    test::WriteFile(src + "/tree/x.bin", randomBytes(1 << 20, 4));
    return src;
  }

  test::TempDir dir_;
  std::shared_ptr<FolderAccess> viewerAccess_, hostAccess_;
  Connected c_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> pastes_;
};

TEST_F(Pair, AMixedTreeCrossesBothWaysIntact) {
  start();
  std::string src = makeSource();
  auto want = treeOf(src);
  want.erase("tree/empty-dir/");  // empty folders are not sent
  want["tree/_CON.txt"] = want["tree/CON.txt"];
  want.erase("tree/CON.txt");

  ASSERT_FALSE(c_.viewer->SendFiles(
      {src + "/notes.txt", src + "/empty.txt", src + "/exact.bin", src + "/plus1.bin", src + "/big.bin"}));
  ASSERT_FALSE(c_.viewer->SendFiles({src + "/tree"}));
  ASSERT_TRUE(eventually([&] { return allFinal(*c_.viewer, 2) && allFinal(*c_.host, 2); }));
  for (auto& t : c_.viewer->Transfers()) {
    EXPECT_EQ(t.State, StateDone) << t.Err;
    EXPECT_EQ(t.Done, t.Total);
    EXPECT_EQ(t.Finished, t.Count);
    EXPECT_EQ(t.Folder, dir_ / "host/dl");
  }
  EXPECT_EQ(treeOf(dir_ / "host/dl"), want);

  // Back the other way: announced there, fetched here.
  c_.host->Announce({src + "/tree", src + "/big.bin"});
  ASSERT_TRUE(eventually([&] { return c_.viewer->Offered().second; }));
  auto [set, shown] = c_.viewer->Offered();
  EXPECT_EQ(set.Count, 5);
  EXPECT_EQ(set.Names, (std::vector<std::string>{"tree", "big.bin"}));
  c_.viewer->Fetch();
  ASSERT_TRUE(eventually([&] { return allFinal(*c_.viewer, 3) && allFinal(*c_.host, 3); }));
  Transfer fetched = c_.viewer->Transfers().back();
  EXPECT_EQ(fetched.State, StateDone) << fetched.Err;
  EXPECT_EQ(fetched.Count, 5);
  EXPECT_EQ(fetched.Folder, dir_ / "viewer/dl");
  auto back = want;
  for (auto k : {"notes.txt", "empty.txt", "exact.bin", "plus1.bin"}) back.erase(k);
  EXPECT_EQ(treeOf(dir_ / "viewer/dl"), back);
  EXPECT_EQ(fetched.Placed, (std::vector<std::string>{dir_ / "viewer/dl/tree", dir_ / "viewer/dl/big.bin"}));
}

TEST_F(Pair, PastingAcross) {
  start();
  std::string src = makeSource();
  auto id = c_.viewer->SendToPaste({src + "/notes.txt", src + "/tree"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  ASSERT_TRUE(eventually([&] { return transferOf(*c_.viewer, *id)->Pasted; }));
  std::lock_guard<std::mutex> lk(mu_);
  ASSERT_EQ(pastes_.size(), 1u);
  ASSERT_EQ(pastes_[0].size(), 2u);
  std::string folder = pastes_[0][0].substr(0, pastes_[0][0].rfind('/'));
  EXPECT_EQ(folder.rfind(dir_ / "host/staging/", 0), 0u);
  EXPECT_EQ(pastes_[0], (std::vector<std::string>{folder + "/notes.txt", folder + "/tree"}));
  EXPECT_EQ(test::ReadFile(folder + "/tree/a/b/deep.txt"), "deep");
  EXPECT_TRUE(c_.host->Staged(pastes_[0]));
  EXPECT_EQ(transferOf(*c_.viewer, *id)->PasteErr, "");
}

TEST_F(Pair, FetchingOneFileForAPaste) {
  start();
  std::string src = makeSource();
  c_.host->Announce({src + "/tree"});
  ASSERT_TRUE(eventually([&] { return c_.viewer->Standing().Count == 4; }));
  auto files = c_.viewer->Standing().Files;
  int index = -1;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].Name == "tree/a/b/deep.txt") index = static_cast<int>(i);
  }
  ASSERT_GE(index, 0);
  std::string here = dir_ / "paste-here/sub";
  auto path = c_.viewer->FetchFile(index, here);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, here + "/deep.txt");
  EXPECT_EQ(test::ReadFile(*path), "deep");
  auto again = c_.viewer->FetchFile(index, here);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, here + "/deep (1).txt");
  EXPECT_EQ(treeOf(dir_ / "paste-here"),
            (std::map<std::string, std::string>{{"sub/", ""}, {"sub/deep.txt", "deep"}, {"sub/deep (1).txt", "deep"}}));
  // Fetching one file is neither a batch for Downloads nor an offer to dismiss.
  EXPECT_EQ(access((dir_ / "viewer/dl").c_str(), F_OK), -1);
  EXPECT_TRUE(c_.viewer->Offered().second);
}

TEST_F(Pair, CancellingEitherSideMidFile) {
  for (bool senderCancels : {true, false}) {
    SCOPED_TRACE(senderCancels ? "sender cancels" : "receiver cancels");
    start();
    slowTowardsHost();
    test::WriteFile(dir_ / "big.bin", randomBytes(8 << 20, 5));
    ASSERT_FALSE(c_.viewer->SendFiles({dir_ / "big.bin"}));
    waitHostMidFile();
    if (senderCancels) c_.viewer->Cancel(c_.viewer->Transfers()[0].ID);
    else c_.host->Cancel(c_.host->Transfers()[0].ID);
    Transfer v = finalOnly(*c_.viewer), h = finalOnly(*c_.host);
    EXPECT_EQ(v.State, StateCancelled);
    EXPECT_EQ(h.State, StateCancelled);
    EXPECT_EQ(v.Err, senderCancels ? "" : "cancelled on the other computer");
    EXPECT_EQ(h.Err, senderCancels ? "cancelled on the other computer" : "");
    EXPECT_TRUE(eventually([&] { return treeOf(dir_ / "host/dl").empty(); })) << treeOf(dir_ / "host/dl").size();
    TearDown();
  }
}

TEST_F(Pair, TheConnectionEndingMidFileLeavesNoHalfFile) {
  start();
  slowTowardsHost();
  test::WriteFile(dir_ / "big.bin", randomBytes(8 << 20, 6));
  ASSERT_FALSE(c_.viewer->SendFiles({dir_ / "big.bin"}));
  waitHostMidFile();
  ASSERT_EQ(partFiles(dir_ / "host/dl").size(), 1u);
  c_.pipe->Close();
  Transfer v = finalOnly(*c_.viewer), h = finalOnly(*c_.host);
  EXPECT_EQ(v.State, StateFailed);
  EXPECT_EQ(v.Err, "the connection ended");
  EXPECT_EQ(h.State, StateFailed);
  EXPECT_EQ(h.Err, "the connection ended");
  EXPECT_TRUE(eventually([&] { return treeOf(dir_ / "host/dl").empty(); }));
}

// The sender sees no acknowledgement progress, or the receiver sees no data: whichever notices
// first ends the file and tells the other.
TEST_F(Pair, AStalledTransferIsDetectedByEitherSide) {
  Timeouts quick = fastTimeouts(), patient = fastTimeouts();
  patient.Stall = patient.Idle = 30s;
  struct Case {
    const char* what;
    bool senderNotices;
    std::string viewerErr, hostErr;
  } cases[] = {
      {"sender notices", true, "the transfer stopped moving", "the other computer stopped: stalled"},
      {"receiver notices", false, "the other computer could not take it: stalled", "the transfer stopped moving"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.senderNotices ? quick : patient, c.senderNotices ? patient : quick);
    slowTowardsHost();
    test::WriteFile(dir_ / "big.bin", randomBytes(8 << 20, 7));
    ASSERT_FALSE(c_.viewer->SendFiles({dir_ / "big.bin"}));
    waitHostMidFile();
    c_.pipe->Pause(1, true);  // the host reads nothing more
    if (c.senderNotices) {
      Transfer v = finalOnly(*c_.viewer);
      EXPECT_EQ(v.Err, c.viewerErr);
      c_.pipe->Pause(1, false);  // what was queued arrives late, then the cancel
      EXPECT_EQ(finalOnly(*c_.host).Err, c.hostErr);
    } else {
      Transfer h = finalOnly(*c_.host);
      EXPECT_EQ(h.Err, c.hostErr);
      EXPECT_EQ(finalOnly(*c_.viewer).Err, c.viewerErr);
      c_.pipe->Pause(1, false);
    }
    EXPECT_EQ(finalOnly(*c_.viewer).State, StateFailed);
    EXPECT_EQ(finalOnly(*c_.host).State, StateFailed);
    EXPECT_TRUE(eventually([&] { return treeOf(dir_ / "host/dl").empty(); }));
    TearDown();
  }
}

}  // namespace
}  // namespace qm::files
