#include "clip/virtual.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "base/signal.h"
#include "clip/files.h"
#include "clip/x11_fixture_test.h"
#include "platform/x11/clipboard_uri_list.h"

namespace qm::clip {
namespace {

using namespace std::chrono_literals;
using Files = std::vector<VirtualFile>;

TEST(VirtualLines, FoldersComeBeforeWhatTheyHoldOnceEach) {
  auto lines = virtualLines({{"a/b/c.txt", 3}, {"a/d.txt", 4}, {"e.txt", 5}});
  ASSERT_TRUE(lines.ok()) << lines.error().Message();
  struct Want {
    const char* name;
    bool dir;
    int index;
    int64_t size;
    const char* place;
  } wants[] = {{"a", true, -1, 0, "a"},
               {"a\\b", true, -1, 0, "a/b"},
               {"a\\b\\c.txt", false, 0, 3, "a/b/c.txt"},
               {"a\\d.txt", false, 1, 4, "a/d.txt"},
               {"e.txt", false, 2, 5, "e.txt"}};
  ASSERT_EQ(lines->size(), std::size(wants));
  for (size_t i = 0; i < lines->size(); i++) {
    const VirtualLine& l = (*lines)[i];
    SCOPED_TRACE(l.name);
    EXPECT_EQ(l.name, wants[i].name);
    EXPECT_EQ(l.dir, wants[i].dir);
    EXPECT_EQ(l.index, wants[i].index);
    EXPECT_EQ(l.size, wants[i].size);
    EXPECT_EQ(l.place, wants[i].place);
  }
  // Folders that differ only in case are one folder, spelled as first seen; a 5 GiB size stays.
  auto cased = virtualLines({{"A/x.txt", 1}, {"a/y.txt", 5LL << 30}, {"a/B/z", 0}, {"A/b/w", 0}});
  ASSERT_TRUE(cased.ok());
  std::vector<std::string> names, places;
  for (const auto& l : *cased) {
    names.push_back(l.name);
    places.push_back(l.place);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A\\x.txt", "a\\y.txt", "a\\B", "a\\B\\z", "A\\b\\w"}));
  EXPECT_EQ(places, (std::vector<std::string>{"A", "A/x.txt", "A/y.txt", "A/B", "A/B/z", "A/B/w"}));
  EXPECT_EQ((*cased)[2].size, 5LL << 30);
}

TEST(VirtualLines, WhatCannotBePastedIsRefused) {
  std::string deep249 = std::string(120, 'd') + "/" + std::string(128, 'f');  // 249 code points
  struct Case {
    const char* what;
    Files files;
    const char* err;  // empty: accepted
  } cases[] = {
      {"nothing", {}, "clipboard: no files to offer"},
      {"a colon", {{"ok.txt", 1}, {"c:x", 1}}, "clipboard: a file has a name that cannot be pasted"},
      {"an empty element", {{"a//b", 1}}, "clipboard: a file has a name that cannot be pasted"},
      {"a leading slash", {{"/etc/passwd", 1}}, "clipboard: a file has a name that cannot be pasted"},
      {"dot dot", {{"a/../b", 1}}, "clipboard: a file has a name that cannot be pasted"},
      {"dot", {{"./b", 1}}, "clipboard: a file has a name that cannot be pasted"},
      {"a backslash", {{"a\\b", 1}}, "clipboard: a file has a name that cannot be pasted"},
      {"a question mark", {{"why?", 1}}, "clipboard: a file has a name that cannot be pasted"},
      {"250 code points", {{deep249 + "é", 1}}, ""},
      {"251 code points", {{deep249 + "éé", 1}}, "clipboard: a file is too deep in folders to be pasted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lines = virtualLines(c.files);
    if (*c.err == 0) {
      EXPECT_TRUE(lines.ok()) << lines.error().Message();
    } else {
      ASSERT_FALSE(lines.ok());
      EXPECT_EQ(lines.error().Message(), c.err);
    }
  }
  EXPECT_TRUE(virtualLines(Files(kMaxVirtualFiles, {"f", 1})).ok());
  auto many = virtualLines(Files(kMaxVirtualFiles + 1, {"f", 1}));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().Message(), "clipboard: too many files to offer for pasting");
}

// The other computer's files as a fetch gives them: each "arrives" in the fetch folder under
// its base name when asked for, and may be made to fail or to wait. The fetch function shares
// the remote's state, so that a fetch the Virtual's thread is still in when the test lets go
// of the remote (a paste refused while its fetch waits) works on state that is still there.
class Remote {
 public:
  explicit Remote(Files files, std::vector<std::string> contents)
      : s_(std::make_shared<State>(std::move(files), std::move(contents))) {}

  Virtual::Open Open() {
    return [s = s_](int i) -> Result<std::string> {
      {
        std::lock_guard<std::mutex> lk(s->mu);
        s->asked.push_back(i);
      }
      if (s->hold) s->release.Wait();
      if (s->failing == i) return Error::New("the other computer did not send the files");
      std::string name = s->files[i].Name.substr(s->files[i].Name.rfind('/') + 1);
      std::string path = s->dir / name;
      test::WriteFile(path, s->contents[i]);
      return path;
    };
  }
  std::vector<int> Asked() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->asked;
  }
  std::string dir() const { return s_->dir.path(); }
  const Files& files() const { return s_->files; }
  void Fail(int i) { s_->failing = i; }
  void Hold() { s_->hold = true; }
  void Release() { s_->release.Close(); }

 private:
  struct State {
    State(Files f, std::vector<std::string> c) : files(std::move(f)), contents(std::move(c)) {}
    const Files files;
    const std::vector<std::string> contents;
    const test::TempDir dir;
    std::atomic<int> failing{-1};
    std::atomic<bool> hold{false};
    Signal release;
    std::mutex mu;
    std::vector<int> asked;
  };
  std::shared_ptr<State> s_;
};

class X11Virtual : public X11Desktop {
 protected:
  void SetUp() override {
    X11Desktop::SetUp();
    if (HasFatalFailure()) return;
    auto v = Virtual::New(*clipboard);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    virt = std::move(*v);
  }
  std::vector<std::string> pastedPaths(const test::RunResult& r) { return platform::DecodeURIList(r.out); }

  std::unique_ptr<Virtual> virt;
};

TEST_F(X11Virtual, NothingIsFetchedUntilAProgramPastesAndThenEveryFileArrivesInItsFolder) {
  Remote remote({{"a/b/c.txt", 3}, {"a/d.txt", 4}, {"e.txt", 5}}, {"ccc", "dddd", "eeeee"});
  ASSERT_FALSE(virt->Offer(remote.files(), remote.Open()));
  // Looking is not pasting: the list of targets, this program's own reading of copied files.
  auto targets = Paste("TARGETS");
  EXPECT_NE(targets.out.find("text/uri-list"), std::string::npos) << targets.out;
  EXPECT_TRUE(CopiedFiles(*clipboard).empty());
  EXPECT_FALSE(clipboard->HasFiles());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(remote.Asked().empty());

  auto pasted = Paste("x-special/gnome-copied-files");
  ASSERT_EQ(pasted.status, 0) << pasted.err;
  EXPECT_EQ(remote.Asked(), (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(pasted.out.rfind("copy\n", 0), 0u) << pasted.out;
  auto paths = platform::DecodeGnomeCopiedFiles(pasted.out);
  ASSERT_EQ(paths.size(), 2u);
  std::string root = paths[0].substr(0, paths[0].rfind('/'));
  EXPECT_EQ(paths, (std::vector<std::string>{root + "/a", root + "/e.txt"}));
  EXPECT_EQ(root.substr(0, remote.dir().size() + 1), remote.dir() + "/");
  EXPECT_EQ(test::ListTree(root), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "a/d.txt", "e.txt"}));
  EXPECT_EQ(test::ReadFile(root + "/a/b/c.txt"), "ccc");
  EXPECT_EQ(test::ReadFile(root + "/a/d.txt"), "dddd");
  EXPECT_EQ(test::ReadFile(root + "/e.txt"), "eeeee");

  // Pasting again gives the same files without fetching them again; one that went is fetched anew.
  EXPECT_EQ(pastedPaths(Paste("text/uri-list")), paths);
  EXPECT_EQ(remote.Asked().size(), 3u);
  std::filesystem::remove(root + "/a/d.txt");
  EXPECT_EQ(pastedPaths(Paste("text/uri-list")), paths);
  EXPECT_EQ(remote.Asked(), (std::vector<int>{0, 1, 2, 1}));
  EXPECT_EQ(test::ReadFile(root + "/a/d.txt"), "dddd");
}

TEST_F(X11Virtual, AFailedFetchFailsThePasteAndLeavesNoFileForIt) {
  Remote remote({{"one.bin", 1}, {"two.bin", 1}, {"three.bin", 1}}, {"1", "2", "3"});
  ASSERT_FALSE(virt->Offer(remote.files(), remote.Open()));
  remote.Fail(1);
  auto failed = Paste("text/uri-list");
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(remote.Asked(), (std::vector<int>{0, 1}));  // the rest is not fetched for nothing
  for (const auto& e : test::ListTree(remote.dir())) EXPECT_EQ(e.find("two.bin"), std::string::npos) << e;

  remote.Fail(-1);
  auto pasted = Paste("text/uri-list");
  ASSERT_EQ(pasted.status, 0) << pasted.err;
  EXPECT_EQ(remote.Asked(), (std::vector<int>{0, 1, 1, 2}));  // what had arrived is kept
  auto paths = pastedPaths(pasted);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(test::ReadFile(paths[1]), "2");
}

// Two files that land on one place (the same name copied from two folders, or folders that are
// one folder here) are both pasted: the later one is numbered, nothing is replaced.
TEST_F(X11Virtual, FilesThatLandOnOnePlaceAreAllPastedTheLaterNumbered) {
  Remote remote({{"a.txt", 1}, {"a.txt", 1}, {"Docs/n.txt", 1}, {"docs/n.txt", 1}}, {"1", "2", "3", "4"});
  ASSERT_FALSE(virt->Offer(remote.files(), remote.Open()));
  auto pasted = Paste("text/uri-list");
  ASSERT_EQ(pasted.status, 0) << pasted.err;
  auto paths = pastedPaths(pasted);
  ASSERT_EQ(paths.size(), 3u) << pasted.out;
  std::string root = paths[0].substr(0, paths[0].rfind('/'));
  EXPECT_EQ(paths, (std::vector<std::string>{root + "/a.txt", root + "/a (1).txt", root + "/Docs"}));
  EXPECT_EQ(test::ReadFile(root + "/a.txt"), "1");
  EXPECT_EQ(test::ReadFile(root + "/a (1).txt"), "2");
  EXPECT_EQ(test::ReadFile(root + "/Docs/n.txt"), "3");
  EXPECT_EQ(test::ReadFile(root + "/Docs/n (1).txt"), "4");
  // A second paste gives the same, fetching nothing again.
  EXPECT_EQ(pastedPaths(Paste("text/uri-list")), paths);
  EXPECT_EQ(remote.Asked().size(), 4u);
}

TEST_F(X11Virtual, WithdrawTakesOnlyItsOwnOfferOff) {
  Remote remote({{"x", 1}}, {"x"});
  ASSERT_FALSE(virt->Offer(remote.files(), remote.Open()));
  {
    auto other = Copy("theirs");
    virt->Withdraw();
    EXPECT_EQ(Paste().out, "theirs");
  }
  ASSERT_FALSE(virt->Offer(remote.files(), remote.Open()));
  virt->Withdraw();
  EXPECT_NE(Paste("TARGETS").status, 0);  // nobody owns the clipboard now
  EXPECT_TRUE(remote.Asked().empty());
}

TEST_F(X11Virtual, AfterCloseNothingIsOfferedAndTheOfferIsGone) {
  Remote remote({{"x", 1}}, {"x"});
  ASSERT_FALSE(virt->Offer(remote.files(), remote.Open()));
  virt->Close();
  EXPECT_NE(Paste("TARGETS").status, 0);
  Error err = virt->Offer(remote.files(), remote.Open());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "clipboard: closed");
  auto other = Copy("theirs");
  virt->Withdraw();
  virt->Close();
  EXPECT_EQ(Paste().out, "theirs");
}

TEST_F(X11Virtual, CloseWaitsForAFetchUnderWayAndRefusesItsPaste) {
  Remote remote({{"slow", 1}, {"never", 1}}, {"s", "n"});
  ASSERT_FALSE(virt->Offer(remote.files(), remote.Open()));
  remote.Hold();
  auto paste = std::async(std::launch::async, [&] { return Paste("text/uri-list"); });
  ASSERT_TRUE(Eventually([&] { return remote.Asked().size() == 1; }));
  auto closing = std::async(std::launch::async, [&] { virt->Close(); });
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  remote.Release();
  closing.get();
  EXPECT_NE(paste.get().status, 0);
  EXPECT_EQ(remote.Asked().size(), 1u);  // the second file is not fetched once closing
}

// The other computer may announce the very files on offer once more (copied again there, or
// one change of its clipboard seen twice): a program already pasting them still gets them, and
// later pastes fetch them anew. Other files offered meanwhile refuse that program.
TEST_F(X11Virtual, TheSameFilesOfferedAgainKeepThePasteUnderWayOthersRefuseIt) {
  struct Case {
    const char* what;
    Files again;
    bool pasted;
  } cases[] = {{"the same files", {{"big.bin", 3}}, true}, {"other files", {{"other.bin", 3}}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    virt->Withdraw();
    Remote remote({{"big.bin", 3}}, {"one"});
    ASSERT_FALSE(virt->Offer(remote.files(), remote.Open()));
    remote.Hold();
    auto paste = std::async(std::launch::async, [&] { return Paste("text/uri-list"); });
    ASSERT_TRUE(Eventually([&] { return remote.Asked().size() == 1; }));
    Remote next(c.again, {"two"});
    ASSERT_FALSE(virt->Offer(next.files(), next.Open()));
    remote.Release();
    auto r = paste.get();
    if (!c.pasted) {
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    auto first = pastedPaths(r);
    ASSERT_EQ(first.size(), 1u) << r.out;
    EXPECT_EQ(std::filesystem::path(first[0]).filename(), "big.bin");
    EXPECT_EQ(test::ReadFile(first[0]), "one");
    // Fetched anew through the later offer, under its own name again.
    auto later = Paste("text/uri-list");
    ASSERT_EQ(later.status, 0) << later.err;
    auto second = pastedPaths(later);
    ASSERT_EQ(second.size(), 1u) << later.out;
    EXPECT_NE(second, first);
    EXPECT_EQ(std::filesystem::path(second[0]).filename(), "big.bin");
    EXPECT_EQ(test::ReadFile(second[0]), "two");
    EXPECT_EQ(remote.Asked().size(), 1u);
    EXPECT_EQ(next.Asked(), (std::vector<int>{0}));
  }
}

TEST_F(X11Virtual, ABusyOrRefusingClipboardFailsTheOffer) {
  Remote remote({{"x", 1}}, {"x"});
  CountingClipboard counting(*clipboard);
  auto v = Virtual::New(counting);
  ASSERT_TRUE(v.ok());
  struct Case {
    platform::Clipboard::Faults faults;
    int tries;
    const char* err;
  } cases[] = {{{.busy = true}, 25, "clipboard: the files could not be offered (0x800401d0)"},
               {{.refuse = true}, 1, "clipboard: the files could not be offered (0x800401d2)"}};
  auto other = Copy("kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    counting.lateOffers = 0;
    clipboard->SetFaults(c.faults);
    Error err = (*v)->Offer(remote.files(), remote.Open());
    clipboard->SetFaults({});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(counting.lateOffers.load(), c.tries);
    EXPECT_EQ(Paste().out, "kept");
  }
  (*v)->Close();
}

}  // namespace
}  // namespace qm::clip
