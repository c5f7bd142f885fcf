#include "ui/session/paste.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"
#include "ui/session/paste_fakes_test.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakeFiles;
using testing::FakeKeys;
using testing::FakeVirtual;
using testing::NumberBoard;
using testing::SentKey;
using test::Eventually;
using Paths = std::vector<std::string>;

constexpr uint16_t V = 0x56, Insert = 0x2D, Ctrl = 0x11, LCtrl = 0xA2, Shift = 0x10, RShift = 0xA1, Alt = 0x12,
                   LWin = 0x5B;

class PasteTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void make() {
    PasterSeams seams;
    seams.board = &board;
    seams.copied = [this] {
      std::lock_guard<std::mutex> lk(mu);
      copiedReads++;
      return copied;
    };
    seams.virtualBoard = [this]() -> Result<std::unique_ptr<PasteBoard>> {
      if (noVirtual) return Error::New("clipboard: the virtual-file thread could not be started");
      return std::unique_ptr<PasteBoard>(new FakeVirtual(virt));
    };
    seams.clock = &clock;
    seams.poll = 1ms;
    seams.follow = 5ms;
    paster.reset();
    paster = newPaster(keys, files, "Office-PC", [this] { return active.load(); }, [this] { return takes.load(); },
                       [this] { redraws++; }, seams);
  }
  // The user copies files here.
  void copy(Paths p) {
    std::lock_guard<std::mutex> lk(mu);
    copied = std::move(p);
    board.seq++;
  }
  // Ctrl+V as the window sees it: Ctrl goes to the other computer, then V.
  bool ctrlV(bool press = true) { return paster->key(V, press); }
  uint64_t only() {
    auto l = files.Transfers();
    return l.size() == 1 ? l[0].ID : 0;
  }
  bool pasted(uint64_t id) {
    files.Update(id, [](files::Transfer& t) {
      t.State = files::StateDone;
      t.Pasted = true;
    });
    return true;
  }

  FakeKeys keys;
  FakeFiles files;
  NumberBoard board;
  std::shared_ptr<FakeVirtual::State> virt = std::make_shared<FakeVirtual::State>();
  FakeClock clock;
  std::atomic<bool> active{true}, takes{true}, noVirtual{false};
  std::atomic<int> redraws{0};
  std::mutex mu;
  Paths copied;
  int copiedReads = 0;
  std::unique_ptr<Paster> paster;
};

TEST_F(PasteTest, CtrlVWithFilesCopiedSendsThemAndTypesThePasteThereOnceTheyLieOnItsClipboard) {
  struct Case {
    const char* what;
    bool ctrlStillHeld;
    std::vector<SentKey> typed;
  } cases[] = {
      {"Ctrl still held there", true, {{V, true}, {V, false}}},
      {"Ctrl let go meanwhile", false, {{Ctrl, true}, {V, true}, {V, false}, {Ctrl, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    files.list.clear();
    keys.Hold({LCtrl});
    copy({"/home/u/report.pdf", "/home/u/notes"});
    size_t before = keys.Sent().size();
    EXPECT_TRUE(ctrlV());
    EXPECT_TRUE(paster->key(V, true));  // the key repeats
    EXPECT_TRUE(ctrlV(false));          // and is let go: none of it reaches the other computer
    ASSERT_TRUE(Eventually([&] { return only() != 0; }));
    EXPECT_EQ(files.Get(files.toPaste).back(), (Paths{"/home/u/report.pdf", "/home/u/notes"}));
    if (!c.ctrlStillHeld) keys.Release(LCtrl);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(keys.Sent().size(), before);  // nothing typed before it lies there
    uint64_t id = only();
    clock.Advance(3s);
    pasted(id);
    // The keystroke's keys go one by one: wait for all of them, then a while for any extra.
    ASSERT_TRUE(Eventually([&] { return keys.Sent().size() >= before + c.typed.size(); }));
    std::this_thread::sleep_for(20ms);
    auto sent = keys.Sent();
    EXPECT_EQ(std::vector<SentKey>(sent.begin() + before, sent.end()), c.typed);
    EXPECT_EQ(files.Get(files.dismissed).back(), id);  // its row has done its work
    EXPECT_EQ(paster->notice(), "");
    keys.Release(LCtrl);
  }
}

TEST_F(PasteTest, OneSendPerCopyUntilTheOtherClipboardChanges) {
  keys.Hold({Ctrl});
  copy({"/a"});
  EXPECT_TRUE(ctrlV());
  EXPECT_TRUE(ctrlV(false));
  ASSERT_TRUE(Eventually([&] { return only() != 0; }));
  // Again while the first is on its way: taken, nothing more is sent.
  EXPECT_TRUE(ctrlV());
  EXPECT_TRUE(ctrlV(false));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(files.Get(files.toPaste).size(), 1u);
  uint64_t id = only();
  pasted(id);
  ASSERT_TRUE(Eventually([&] { return !keys.Sent().empty(); }));
  ASSERT_TRUE(Eventually([&] { return files.Transfers().empty(); }));
  // Delivered: Ctrl+V now pastes there what lies there, the same files again.
  EXPECT_FALSE(ctrlV());
  EXPECT_FALSE(ctrlV(false));
  EXPECT_EQ(files.Get(files.toPaste).size(), 1u);
  // Text went across meanwhile: the files are sent again.
  paster->remoteChanged();
  EXPECT_TRUE(ctrlV());
  EXPECT_TRUE(ctrlV(false));
  ASSERT_TRUE(Eventually([&] { return files.Get(files.toPaste).size() == 2; }));
  // So are new files copied here, even while the earlier batch is on its way.
  copy({"/b"});
  EXPECT_TRUE(ctrlV());
  ASSERT_TRUE(Eventually([&] { return files.Get(files.toPaste).size() == 3; }));
  EXPECT_EQ(files.Get(files.toPaste).back(), Paths{"/b"});
  EXPECT_TRUE(ctrlV(false));
}

TEST_F(PasteTest, KeystrokesThatAreNoFilePasteGoToTheOtherComputer) {
  struct Case {
    const char* what;
    std::vector<uint16_t> held;
    uint16_t vk;
    bool files, takes;
    bool taken;
  } cases[] = {
      {"Ctrl+V", {LCtrl}, V, true, true, true},
      {"Shift+Insert", {RShift}, Insert, true, true, true},
      {"V alone", {}, V, true, true, false},
      {"Ctrl+Shift+V", {Ctrl, Shift}, V, true, true, false},
      {"Ctrl+Alt+V", {Ctrl, Alt}, V, true, true, false},
      {"Win+V", {LWin}, V, true, true, false},
      {"Ctrl+Win+V", {Ctrl, LWin}, V, true, true, false},
      {"Ctrl+Shift+Insert", {Ctrl, Shift}, Insert, true, true, false},
      {"Insert alone", {}, Insert, true, true, false},
      {"Ctrl+C", {Ctrl}, 0x43, true, true, false},
      {"Ctrl+V with only text copied", {Ctrl}, V, false, true, false},
      {"Ctrl+V when the host takes no files", {Ctrl}, V, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKeys k;
    for (uint16_t h : c.held) k.Hold({h});
    FakeFiles f;
    PasterSeams seams;
    seams.board = &board;
    Paths copiedHere = c.files ? Paths{"/x"} : Paths{};
    seams.copied = [&] { return copiedHere; };
    seams.virtualBoard = [&]() -> Result<std::unique_ptr<PasteBoard>> {
      return std::unique_ptr<PasteBoard>(new FakeVirtual(virt));
    };
    bool hostTakes = c.takes;
    auto p = newPaster(k, f, "R", nullptr, [&] { return hostTakes; }, nullptr, seams);
    board.seq++;
    EXPECT_EQ(p->key(c.vk, true), c.taken);
    EXPECT_EQ(p->key(c.vk, false), c.taken);
    if (c.taken) {
      EXPECT_TRUE(Eventually([&] { return f.Get(f.toPaste).size() == 1; }));
    } else {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(f.Get(f.toPaste).empty());
    }
  }
}

TEST_F(PasteTest, TheClipboardIsReadOnlyWhenItChanged) {
  keys.Hold({Ctrl});
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(ctrlV());
    EXPECT_FALSE(ctrlV(false));
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(copiedReads, 1);
  }
  copy({"/x"});
  EXPECT_TRUE(ctrlV());
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(copiedReads, 2);
}

TEST_F(PasteTest, ALateConfirmationOrNoCaptureLeavesANoteInsteadOfTyping) {
  struct Case {
    const char* what;
    Paths files;
    std::chrono::seconds after;
    bool active;
    const char* note;
  } cases[] = {
      {"6 seconds later, one file", {"/d/report.pdf"}, 6s, true,
       "report.pdf is ready on Office-PC: press Ctrl+V there to paste."},
      {"6 seconds later, three files", {"/d/a", "/d/b", "/d/c"}, 6s, true,
       "3 files are ready on Office-PC: press Ctrl+V there to paste."},
      {"in time but without capture", {"/d/a", "/d/b"}, 1s, false,
       "2 files are ready on Office-PC: press Ctrl+V there to paste."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    files.list.clear();
    active = true;
    keys.Hold({Ctrl});
    copy(c.files);
    size_t before = keys.Sent().size();
    EXPECT_TRUE(ctrlV());
    EXPECT_TRUE(ctrlV(false));
    ASSERT_TRUE(Eventually([&] { return only() != 0; }));
    clock.Advance(c.after);
    active = c.active;
    int redrawn = redraws;
    pasted(only());
    ASSERT_TRUE(Eventually([&] { return !paster->notice().empty(); }));
    EXPECT_EQ(paster->notice(), c.note);
    EXPECT_GT(redraws.load(), redrawn);
    EXPECT_EQ(keys.Sent().size(), before);
    EXPECT_TRUE(files.Transfers().empty());  // dismissed
    // Delivered all the same: Ctrl+V now pastes them there.
    active = true;
    EXPECT_FALSE(ctrlV());
    EXPECT_FALSE(ctrlV(false));
    paster->clearNotice();
    EXPECT_EQ(paster->notice(), "");
  }
}

TEST_F(PasteTest, WhatWentWrongIsNotedOrLeftToTheBatchRow) {
  keys.Hold({Ctrl});
  // Sending could not start.
  files.sendErr = Error::New("file transfer is turned off");
  copy({"/a"});
  EXPECT_TRUE(ctrlV());
  EXPECT_TRUE(ctrlV(false));
  ASSERT_TRUE(Eventually([&] { return !paster->notice().empty(); }));
  EXPECT_EQ(paster->notice(), "Could not paste: File transfer is turned off.");
  files.sendErr = {};

  // The files arrived but could not be put on the other clipboard.
  copy({"/b"});
  EXPECT_TRUE(ctrlV());
  EXPECT_TRUE(ctrlV(false));
  ASSERT_TRUE(Eventually([&] { return only() != 0; }));
  EXPECT_EQ(paster->notice(), "");  // a new send clears the note
  uint64_t id = only();
  files.Update(id, [](files::Transfer& t) {
    t.State = files::StateDone;
    t.PasteErr = "clipboard: another program is using it";
  });
  ASSERT_TRUE(Eventually([&] { return !paster->notice().empty(); }));
  EXPECT_EQ(paster->notice(),
            "The files reached Office-PC but could not be put on its clipboard: clipboard: another program is using it.");
  EXPECT_TRUE(files.Transfers().empty());

  // They arrived and the other computer never says they are ready.
  copy({"/c"});
  EXPECT_TRUE(ctrlV());
  EXPECT_TRUE(ctrlV(false));
  ASSERT_TRUE(Eventually([&] { return only() != 0 && paster->notice().empty(); }));
  id = only();
  files.Update(id, [](files::Transfer& t) { t.State = files::StateDone; });
  int looks = files.looks;
  ASSERT_TRUE(Eventually([&] { return files.looks >= looks + 2; }));  // it has seen the batch done
  clock.Advance(15s);  // not more than 15 s yet
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(paster->notice(), "");
  EXPECT_EQ(only(), id);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !paster->notice().empty(); }));
  EXPECT_EQ(paster->notice(), "The files reached Office-PC, but it did not say they were ready to paste.");
  EXPECT_TRUE(files.Transfers().empty());

  // A failed batch keeps its row and leaves no note; neither does the end of the session.
  paster->clearNotice();
  copy({"/d"});
  EXPECT_TRUE(ctrlV());
  EXPECT_TRUE(ctrlV(false));
  ASSERT_TRUE(Eventually([&] { return only() != 0; }));
  id = only();
  files.Update(id, [](files::Transfer& t) {
    t.State = files::StateFailed;
    t.Err = "the connection ended";
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(only(), id);
  EXPECT_EQ(paster->notice(), "");
  // Its files were not delivered: Ctrl+V sends them again.
  EXPECT_TRUE(ctrlV());
  EXPECT_TRUE(ctrlV(false));
  ASSERT_TRUE(Eventually([&] { return files.Get(files.toPaste).size() == 5; }));
}

TEST_F(PasteTest, TheOtherComputersFilesAreOfferedHereWhileTheWindowHasCapture) {
  proto::FileSet set;
  set.Set = 7;
  set.Count = 2;
  set.Total = 30;
  set.Names = {"a", "e.txt"};
  set.Files = {{"a/b.txt", 10}, {"e.txt", 20}};
  active = false;
  paster->follow(set);
  EXPECT_TRUE(virt->offers.empty());
  EXPECT_FALSE(paster->canPaste(set));
  active = true;
  int redrawn = redraws;
  paster->follow(set);
  ASSERT_EQ(virt->offers.size(), 1u);
  ASSERT_EQ(virt->offers[0].size(), 2u);
  EXPECT_EQ(virt->offers[0][0].Name, "a/b.txt");
  EXPECT_EQ(virt->offers[0][1].Size, 20);
  EXPECT_TRUE(paster->canPaste(set));
  EXPECT_GT(redraws.load(), redrawn);
  proto::FileSet other = set;
  other.Set = 8;
  EXPECT_FALSE(paster->canPaste(other));
  paster->follow(set);  // the same set: nothing more
  EXPECT_EQ(virt->offers.size(), 1u);

  // A program here pastes file 1: it is fetched into the window's own folder under staging.
  files.standing = set;
  auto got = virt->open(1);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(files.fetched.size(), 1u);
  EXPECT_EQ(files.fetched[0].first, 1);
  const std::string& dir = files.fetched[0].second;
  EXPECT_EQ(dir.rfind("/staging/fetch-", 0), 0u) << dir;
  EXPECT_GT(dir.size(), std::string("/staging/fetch-").size());
  EXPECT_EQ(*got, dir + "/1");

  // The files went from the other clipboard: they go from this one.
  paster->follow(proto::FileSet{});
  EXPECT_EQ(virt->withdrawals, 1);
  EXPECT_FALSE(paster->canPaste(set));
  paster->follow(proto::FileSet{});
  EXPECT_EQ(virt->withdrawals, 1);
}

// The offer here stays while the window lacks capture, but a paste of it must not fetch the
// files that the other computer copied since: their indexes would fetch other files. The same
// files announced again (copied once more there) are still the ones offered.
TEST_F(PasteTest, AnOfferOfFilesNoLongerCopiedThereFetchesNothing) {
  proto::FileSet set;
  set.Set = 7;
  set.Count = 1;
  set.Names = {"old.txt"};
  set.Files = {{"old.txt", 10}};
  proto::FileSet other = set;
  other.Set = 8;
  other.Names = {"new.txt"};
  other.Files = {{"new.txt", 20}};
  proto::FileSet again = set;
  again.Set = 8;
  struct Case {
    const char* what;
    proto::FileSet next;
    bool fetched;
  } cases[] = {{"other files", other, false}, {"the same files again", again, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    virt = std::make_shared<FakeVirtual::State>();
    files.fetched.clear();
    active = true;
    make();
    files.standing = set;
    paster->follow(set);
    ASSERT_EQ(virt->offers.size(), 1u);
    active = false;
    files.standing = c.next;
    paster->follow(c.next);
    ASSERT_EQ(virt->offers.size(), 1u);
    auto got = virt->open(0);
    if (c.fetched) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      ASSERT_EQ(files.fetched.size(), 1u);
      EXPECT_EQ(files.fetched[0].first, 0);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "that file is no longer on offer");
      EXPECT_TRUE(files.fetched.empty());
    }
  }
}

TEST_F(PasteTest, ASetThatCannotBeOfferedHereIsDealtWithAllTheSame) {
  proto::FileSet listed;
  listed.Set = 3;
  listed.Count = 1;
  listed.Files = {{"x", 1}};
  proto::FileSet unlisted = listed;  // more files than a set lists one by one
  unlisted.Set = 4;
  unlisted.Files.clear();
  struct Case {
    const char* what;
    proto::FileSet set;
    bool failOffer, noVirtual, noStaging;
  } cases[] = {
      {"the set lists no files", unlisted, false, false, false},
      {"the offer fails", listed, true, false, false},
      {"no staging folder", listed, false, false, true},
      {"no virtual-file clipboard", listed, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    virt = std::make_shared<FakeVirtual::State>();
    if (c.failOffer) virt->fail = Error::New("clipboard: the files could not be offered (0x800401d0)");
    noVirtual = c.noVirtual;
    files.staging = c.noStaging ? "" : "/staging";
    make();
    paster->follow(c.set);
    EXPECT_TRUE(virt->offers.empty());
    EXPECT_FALSE(paster->canPaste(c.set));
    EXPECT_EQ(virt->withdrawals, c.noVirtual ? 0 : 1);  // no earlier offer stays behind
    // Dealt with: the next tick does not try again.
    paster->follow(c.set);
    EXPECT_EQ(virt->withdrawals, c.noVirtual ? 0 : 1);
  }
}

TEST_F(PasteTest, RunFollowsTheStandingSetAndClosesTheOfferAtTheEnd) {
  struct Case {
    const char* what;
    bool byQuit;
  } cases[] = {{"the window closes", true}, {"the session ends", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    virt = std::make_shared<FakeVirtual::State>();
    keys.done = Signal();
    make();
    {
      std::lock_guard<std::mutex> lk(files.mu);
      files.standing.Set = 1;
      files.standing.Count = 1;
      files.standing.Files = {{"f", 1}};
    }
    Signal quit;
    std::thread t([&] { paster->run(quit); });
    EXPECT_TRUE(Eventually([&] { return paster->canPaste(files.Standing()); }));
    if (c.byQuit) {
      quit.Close();
    } else {
      keys.done.Close();
    }
    t.join();
    std::lock_guard<std::mutex> lk(virt->mu);
    EXPECT_EQ(virt->closes, 1);
  }
}

}  // namespace
}  // namespace qm::ui
