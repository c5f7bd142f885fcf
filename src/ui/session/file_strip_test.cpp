#include "ui/session/file_strip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "files/test_helpers.h"
#include "platform/shell.h"
#include "support/eventually.h"
#include "support/process.h"
#include "ui/kit/testing.h"
#include "ui/session/paste.h"
#include "ui/session/paste_fakes_test.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using files::Transfer;
using testing::FakeFiles;

TEST(StripTexts, HumanSizesInDecimalUnits) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 bytes"},          {999, "999 bytes"},        {1000, "1 KB"},
               {1499, "1 KB"},          {999999, "1000 KB"},       {1000000, "1.0 MB"},
               {1250000, "1.2 MB"},     {999999999, "1000.0 MB"},  {1000000000, "1.00 GB"},
               {5368709120, "5.37 GB"}};
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

TEST(StripTexts, FileCounts) {
  EXPECT_EQ(nFiles(1, "report.pdf"), "report.pdf");
  EXPECT_EQ(nFiles(1, ""), "1 file");
  EXPECT_EQ(nFiles(2, "report.pdf"), "2 files");
  EXPECT_EQ(nFiles(0, ""), "0 files");
}

using testing::tr;

TEST(StripTexts, EveryStateOfATransfer) {
  auto with = [](Transfer t, auto fn) {
    fn(t);
    return t;
  };
  struct Case {
    const char* what;
    Transfer t;
    const char* text;
    Slot slot;
    float fraction;
  } cases[] = {
      {"asking", tr(true, files::StateWaiting, 1, "report.pdf"), "Asking Office-PC for report.pdf…", Slot::Muted, -1},
      {"waiting to send", tr(false, files::StateWaiting, 3, "a"), "Waiting to send 3 files to Office-PC", Slot::Muted, -1},
      {"waiting to paste", with(tr(false, files::StateWaiting, 1, "a.txt"), [](Transfer& t) { t.Paste = true; }),
       "Waiting to send a.txt to paste on Office-PC", Slot::Muted, -1},
      {"half sent", tr(false, files::StateMoving, 1, "report.pdf", 2500000, 1250000, 1200000),
       "Sending report.pdf · 50% · 1.2 MB/s", Slot::Text, 0.5f},
      {"the second of three", with(tr(false, files::StateMoving, 3, "b.txt", 300, 150), [](Transfer& t) { t.Finished = 1; }),
       "Sending b.txt · 2 of 3 · 50%", Slot::Text, 0.5f},
      {"the count never passes the files", with(tr(false, files::StateMoving, 3, "c", 300, 299), [](Transfer& t) { t.Finished = 3; }),
       "Sending c · 3 of 3 · 99%", Slot::Text, 299.0f / 300},
      {"more done than the total", tr(true, files::StateMoving, 1, "x", 100, 150, 999), "Downloading x · 100% · 999 bytes/s",
       Slot::Text, 1},
      {"nothing to measure", tr(true, files::StateMoving, 1, "empty", 0, 0), "Downloading empty", Slot::Text, 0},
      {"fetching to paste", with(tr(true, files::StateMoving, 1, "e.txt", 1000, 250, 1500), [](Transfer& t) { t.Paste = true; }),
       "Fetching to paste: e.txt · 25% · 2 KB/s", Slot::Text, 0.25f},
      {"sending to paste", with(tr(false, files::StateMoving, 2, "a", 10, 1), [](Transfer& t) { t.Paste = true; }),
       "Sending to paste on Office-PC: a · 1 of 2 · 10%", Slot::Text, 0.1f},
      {"downloaded", with(tr(true, files::StateDone, 2, "a"), [](Transfer& t) { t.Folder = "/home/u/Downloads"; }),
       "Downloaded 2 files from Office-PC to /home/u/Downloads", Slot::Good, -1},
      {"sent", tr(false, files::StateDone, 1, "r.pdf"), "Sent r.pdf to Office-PC", Slot::Good, -1},
      {"sent and saved", with(tr(false, files::StateDone, 1, "r.pdf"), [](Transfer& t) { t.Folder = "C:\\Users\\u\\Downloads"; }),
       "Sent r.pdf to Office-PC, saved in C:\\Users\\u\\Downloads", Slot::Good, -1},
      {"cancelled there", with(tr(false, files::StateCancelled, 1, "r.pdf"), [](Transfer& t) { t.Err = "cancelled on the other computer"; }),
       "Sending r.pdf was cancelled on the other computer", Slot::Warn, -1},
      {"a reason that names the file", with(tr(false, files::StateFailed, 1, "r.pdf"), [](Transfer& t) { t.Err = "r.pdf changed while it was being sent"; }),
       "r.pdf changed while it was being sent", Slot::Bad, -1},
      {"a reason that does not", with(tr(true, files::StateFailed, 1, "r.pdf"), [](Transfer& t) { t.Err = "the connection ended"; }),
       "Could not download r.pdf: the connection ended", Slot::Bad, -1},
      {"a name without the blank", with(tr(false, files::StateFailed, 1, "r"), [](Transfer& t) { t.Err = "refused"; }),
       "Could not send r: refused", Slot::Bad, -1},
      {"several files", with(tr(false, files::StateFailed, 4, "a"), [](Transfer& t) { t.Err = "a could not be read: gone"; }),
       "Could not send 4 files: a could not be read: gone", Slot::Bad, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RowText r = transferText("Office-PC", c.t);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.color.slot, c.slot);
    EXPECT_FLOAT_EQ(r.fraction, c.fraction);
  }
}

TEST(StripTexts, Offers) {
  proto::FileSet one{1, {"report.pdf"}, 1, 2500000, {}};
  proto::FileSet dozen{2, {"photos"}, 12, 999999, {}};
  proto::FileSet two{3, {"a", "b"}, 2, 999, {}};
  EXPECT_EQ(offerText(one, "Office-PC", false), "report.pdf copied on Office-PC · 2.5 MB");
  EXPECT_EQ(offerText(dozen, "Office-PC", false), "photos (12 files) copied on Office-PC · 1000 KB");
  EXPECT_EQ(offerText(two, "Office-PC", true),
            "2 files copied on Office-PC · 999 bytes · paste anywhere on this computer, or");
}

// A strip over fake transfers, laid out without a display.
class Strip : public ::testing::TestWithParam<float> {
 protected:
  void SetUp() override { paster = newPaster(keys, files, "Office-PC", nullptr, nullptr, nullptr, seams()); }
  PasterSeams seams() {
    PasterSeams s;
    s.board = &board;
    s.copied = [] { return std::vector<std::string>{}; };
    s.virtualBoard = [this]() -> Result<std::unique_ptr<PasteBoard>> {
      return std::unique_ptr<PasteBoard>(new testing::FakeVirtual(virt));
    };
    return s;
  }
  float scale() const { return GetParam(); }
  int dp(float v) const { return int(std::lround(v * scale())); }
  const Tree& frame(bool ended = false) {
    return h.Run({dp(900), dp(400)}, [&](const Ctx& ctx) {
      Ctx c = ctx;
      c.cs.min = {0, 0};
      last = fileStripLayout(c, strip, {th, files, paster.get(), "Office-PC", ended});
      return last;
    });
  }
  void add(Transfer t) {
    std::lock_guard<std::mutex> lk(files.mu);
    files.list.push_back(std::move(t));
  }
  // The buttons of the row whose text is `text`, left to right.
  std::vector<std::string> actions(const Tree& t, const std::string& text) {
    const Node* row = t.Find(text, "text");
    std::vector<std::string> out;
    if (!row) return {"<no row>"};
    for (const Node* b : t.All("button")) {
      if (b->rect.min.y < row->rect.max.y && b->rect.max.y > row->rect.min.y) out.push_back(b->text);
    }
    return out;
  }

  testing::Headless h{GetParam()};
  Theme th = newTheme();
  testing::FakeKeys keys;
  FakeFiles files;
  testing::NumberBoard board;
  std::shared_ptr<testing::FakeVirtual::State> virt = std::make_shared<testing::FakeVirtual::State>();
  std::unique_ptr<Paster> paster;
  FileStrip strip{FileOps{}};
  Dims last;
};

TEST_P(Strip, WithNothingToShowItTakesNoRoom) {
  const Tree& t = frame();
  EXPECT_EQ(last.size, (Point{0, 0}));
  EXPECT_TRUE(t.Nodes().empty());
  // Nor while the only transfer gets no row (a batch to paste that arrived).
  add([] {
    Transfer t = tr(false, files::StateDone, 1, "x");
    t.Paste = true;
    return t;
  }());
  frame();
  EXPECT_EQ(last.size, (Point{0, 0}));
  // An offer shows; once the session has ended it does not.
  files.standing = {5, {"report.pdf"}, 1, 2500000, {{"report.pdf", 2500000}}};
  frame();
  EXPECT_GT(last.size.y, 0);
  frame(true);
  EXPECT_EQ(last.size, (Point{0, 0}));
}

TEST_P(Strip, RowsInTheirOrderWithTheirActionsBarAndBackground) {
  strip.ops.ShowFolder = [](const std::string&) {};
  files.standing = {5, {"report.pdf"}, 1, 2500000, {{"report.pdf", 2500000}}};
  Transfer moving = tr(false, files::StateMoving, 1, "report.pdf", 2500000, 1250000, 1200000);
  moving.ID = 1;
  Transfer got = tr(true, files::StateDone, 2, "a");
  got.ID = 2;
  got.Folder = "/home/u/Downloads";
  Transfer failed = tr(false, files::StateFailed, 1, "b.txt");
  failed.ID = 3;
  failed.Err = "the other computer did not answer";
  Transfer gone = tr(false, files::StateCancelled, 1, "c.txt");  // cancelled here
  gone.ID = 4;
  for (const auto& t : {moving, got, failed, gone}) add(t);
  strip.notice = "Could not send: There are no files to send in what was chosen.";
  paster->say("report.pdf is ready on Office-PC: press Ctrl+V there to paste.");

  const Tree& t = frame();
  const char* rows[] = {"report.pdf copied on Office-PC · 2.5 MB", "Sending report.pdf · 50% · 1.2 MB/s",
                        "Downloaded 2 files from Office-PC to /home/u/Downloads",
                        "Could not send b.txt: the other computer did not answer",
                        "Could not send: There are no files to send in what was chosen.",
                        "report.pdf is ready on Office-PC: press Ctrl+V there to paste."};
  std::vector<std::vector<std::string>> wantActions = {
      {"Download", "Dismiss"}, {"Cancel"}, {"Show in folder", "Dismiss"}, {"Dismiss"}, {"Dismiss"}, {"Dismiss"}};
  Slot slots[] = {Slot::Text, Slot::Text, Slot::Good, Slot::Bad, Slot::Bad, Slot::Text};
  std::vector<const Node*> texts = t.All("text");
  ASSERT_EQ(texts.size(), std::size(rows));
  for (size_t i = 0; i < texts.size(); i++) {
    SCOPED_TRACE(rows[i]);
    EXPECT_EQ(texts[i]->text, rows[i]);
    EXPECT_EQ(texts[i]->slot, slots[i]);
    EXPECT_EQ(texts[i]->sp, 13);
    EXPECT_EQ(texts[i]->rect.min.x, dp(10));
    EXPECT_EQ(actions(t, rows[i]), wantActions[i]);
    if (i) {
      EXPECT_GT(texts[i]->rect.min.y, texts[i - 1]->rect.max.y);
    }
  }
  EXPECT_EQ(strip.rows.size(), 3u);  // the one cancelled here was dismissed at once
  EXPECT_EQ(files.Get(files.dismissed), std::vector<uint64_t>{4});
  auto buttons = t.All("button");
  EXPECT_EQ(buttons[0]->role, "primary");
  for (size_t i = 1; i < buttons.size(); i++) EXPECT_EQ(buttons[i]->role, "secondary") << buttons[i]->text;
  // The last button of a row ends 10 dp from the strip's right edge.
  EXPECT_EQ(buttons[1]->rect.max.x, dp(900) - dp(10));

  // The bar: 110 by 6 dp, half filled, 10 dp after the text and 6 dp before Cancel.
  auto bars = t.All("progress");
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0]->rect.W(), dp(110));
  EXPECT_EQ(bars[0]->rect.H(), dp(6));
  EXPECT_EQ(bars[0]->value, int(float(dp(110)) * 0.5f));
  EXPECT_EQ(bars[0]->slot, Slot::Accent);
  EXPECT_EQ(bars[0]->back, Slot::Line);
  const Node* cancel = t.Find("Cancel", "button");
  EXPECT_EQ(cancel->rect.min.x, bars[0]->rect.max.x + dp(6));

  // Background: Card over the whole strip, a Line along its bottom; 2 dp above the first row
  // (4 dp inside it) and 3 dp below the last.
  EXPECT_EQ(last.size.x, dp(900));
  const Node* back = t.Nodes().front().kind == "fill" ? &t.Nodes().front() : nullptr;
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->slot, Slot::Card);
  EXPECT_EQ(back->rect, (Rect{{0, 0}, last.size}));
  const Node& line = t.Nodes()[1];
  EXPECT_EQ(line.slot, Slot::Line);
  EXPECT_EQ(line.rect, (Rect{{0, last.size.y - std::max(1, dp(1))}, last.size}));
  const Node* download = t.Find("Download", "button");
  EXPECT_EQ(download->rect.min.y, dp(2) + dp(4));
  const Node* lastDismiss = buttons.back();
  EXPECT_EQ(lastDismiss->rect.max.y, last.size.y - dp(3) - dp(4));
}

TEST_P(Strip, ClicksActOnTheirRows) {
  std::vector<std::string> shown;
  strip.ops.ShowFolder = [&](const std::string& f) { shown.push_back(f); };
  files.standing = {5, {"report.pdf"}, 1, 2500000, {{"report.pdf", 2500000}}};
  Transfer moving = tr(true, files::StateMoving, 1, "x", 10, 5);
  moving.ID = 1;
  Transfer got = tr(true, files::StateDone, 1, "y");
  got.ID = 2;
  got.Folder = "/home/u/Downloads";
  Transfer fetched = tr(true, files::StateDone, 1, "z");  // fetched for a paste here
  fetched.ID = 3;
  fetched.Paste = true;
  for (const auto& t : {moving, got, fetched}) add(t);
  frame();
  EXPECT_EQ(files.Get(files.dismissed), std::vector<uint64_t>{3});
  EXPECT_EQ(strip.rows.count(3), 0u);

  strip.rows[1].cancel.Click();
  strip.rows[2].show.Click();
  const Tree& t = frame();
  EXPECT_EQ(files.Get(files.cancelled), std::vector<uint64_t>{1});
  EXPECT_EQ(shown, std::vector<std::string>{"/home/u/Downloads"});
  // Cancelled here: gone at once, row state too.
  EXPECT_EQ(t.Find("Downloading x · 50%", "text"), nullptr);
  EXPECT_EQ(strip.rows.count(1), 0u);

  strip.rows[2].dismiss.Click();
  frame();
  EXPECT_EQ(files.Transfers().size(), 0u);
  EXPECT_TRUE(strip.rows.empty());

  strip.fetch.Click();
  frame();
  EXPECT_EQ(files.Get(files.fetches), 1);
  EXPECT_FALSE(files.Offered().second);

  // A click on an offer row that went is not kept for the next offer.
  strip.passUp.Click();
  frame();
  files.offerHidden = false;
  frame();
  EXPECT_TRUE(files.Offered().second);

  strip.passUp.Click();
  frame();
  EXPECT_FALSE(files.Offered().second);

  strip.notice = "Could not send: X.";
  paster->say("note");
  strip.noticeGone.Click();
  strip.pasteNoteGone.Click();
  frame();
  EXPECT_EQ(strip.notice, "");
  EXPECT_EQ(paster->notice(), "");
  EXPECT_EQ(last.size, (Point{0, 0}));
}

TEST_P(Strip, CancelledOnTheOtherComputerStaysUntilDismissed) {
  Transfer t = tr(false, files::StateCancelled, 1, "r.pdf");
  t.ID = 9;
  t.Err = "cancelled on the other computer";
  add(t);
  for (int i = 0; i < 2; i++) {
    const Tree& tree = frame();
    const Node* n = tree.Find("Sending r.pdf was cancelled on the other computer", "text");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->slot, Slot::Warn);
    EXPECT_EQ(actions(tree, n->text), std::vector<std::string>{"Dismiss"});
  }
  strip.rows[9].dismiss.Click();
  frame();
  EXPECT_EQ(last.size, (Point{0, 0}));
}

TEST_P(Strip, ALongTextStaysOnOneLineBesideItsActions) {
  Transfer t = tr(false, files::StateFailed, 1, std::string(300, 'n') + ".pdf");
  t.ID = 1;
  t.Err = "the other computer did not answer";
  add(t);
  const Tree& tree = h.Run({dp(400), dp(200)}, [&](const Ctx& ctx) {
    return fileStripLayout(ctx, strip, {th, files, paster.get(), "Office-PC", false});
  });
  auto texts = tree.All("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]->text.substr(texts[0]->text.size() - 3), "…");
  EXPECT_EQ(texts[0]->text.find('\n'), std::string::npos);
  const Node* dismiss = tree.Find("Dismiss", "button");
  ASSERT_NE(dismiss, nullptr);
  EXPECT_LE(texts[0]->rect.max.x, dismiss->rect.min.x - dp(6));
  EXPECT_EQ(dismiss->rect.max.x, dp(400) - dp(10));
}

INSTANTIATE_TEST_SUITE_P(Scales, Strip, ::testing::Values(1.0f, 1.5f));

// "Send files": the file picker (the platform's stand-in, answered here as the user would)
// runs on a task of its own and what was chosen is sent.
class SendPath : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetPickerHandler(nullptr); }
  void pick(std::optional<std::vector<std::string>> answer) {
    platform::SetPickerHandler([this, answer](const platform::PickerRequest& r) {
      std::lock_guard<std::mutex> lk(mu);
      requests.push_back(r);
      release.Wait();
      return answer;
    });
  }
  // Waits for the pick's outcome as the window does, frame by frame.
  void settle() {
    ASSERT_TRUE(test::Eventually([&] {
      h.Run({600, 200}, [&](const Ctx& c) { return fileStripLayout(c, strip, {th, files, nullptr, "R", false}); });
      return !strip.picker.Running();
    }));
  }

  testing::Headless h;
  Theme th = newTheme();
  FakeFiles files;
  FileStrip strip{FileOps{[] { return platform::pickFiles("Send files to the remote computer"); }, nullptr}};
  std::mutex mu;
  std::vector<platform::PickerRequest> requests;
  Signal release;
  std::atomic<int> redraws{0};
};

TEST_F(SendPath, ChosenFilesAreSentAndOnePickRunsAtATime) {
  test::TempDir d;
  test::WriteFile(d / "a.txt", "a");
  test::WriteFile(d / "b.txt", "b");
  pick(std::vector<std::string>{d / "a.txt", d / "b.txt"});
  strip.notice = "Could not send: An earlier failure.";
  sendFiles(strip, files, [this] { redraws++; });
  EXPECT_TRUE(strip.picker.Running());
  EXPECT_EQ(strip.notice, "");
  sendFiles(strip, files, [this] { redraws++; });  // the toolbar shows it inactive meanwhile
  release.Close();
  settle();
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].folders);
  EXPECT_EQ(requests[0].title, "Send files to the remote computer");
  EXPECT_EQ(requests[0].okLabel, "Send");
  EXPECT_EQ(files.Get(files.sentFiles), (std::vector<std::vector<std::string>>{{d / "a.txt", d / "b.txt"}}));
  EXPECT_GE(redraws.load(), 1);
  EXPECT_EQ(strip.notice, "");
}

TEST_F(SendPath, ACancelledPickSendsNothingAndARefusalIsNoticed) {
  release.Close();
  pick(std::nullopt);
  sendFiles(strip, files, nullptr);
  settle();
  EXPECT_TRUE(files.Get(files.sentFiles).empty());
  EXPECT_EQ(strip.notice, "");

  test::TempDir d;
  test::WriteFile(d / "a.txt", "a");
  pick(std::vector<std::string>{d / "a.txt"});
  files.sendErr = Error::New("file transfer is turned off");
  sendFiles(strip, files, nullptr);
  settle();
  EXPECT_EQ(strip.notice, "Could not send: File transfer is turned off.");
  const Tree& t = h.Run({600, 200}, [&](const Ctx& c) { return fileStripLayout(c, strip, {th, files, nullptr, "R", false}); });
  const Node* n = t.Find("Could not send: File transfer is turned off.", "text");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->slot, Slot::Bad);

  // Without a picker there is nothing to open.
  FileStrip none{FileOps{}};
  sendFiles(none, files, nullptr);
  EXPECT_FALSE(none.picker.Running());
}


// The strip over two real Managers joined by an in-memory channel: what is cancelled on one
// computer shows on the other, and cancelling here tells the other.
class StripBetweenManagers : public ::testing::Test {
 protected:
  void SetUp() override {
    files::Options vo, ho;
    vo.Access = std::make_shared<files::testing::FolderAccess>(dir_ / "viewer/Downloads", dir_ / "viewer/staging");
    ho.Access = std::make_shared<files::testing::FolderAccess>(dir_ / "host/Downloads", dir_ / "host/staging");
    ho.Unasked = true;
    c_.Start(std::move(vo), std::move(ho));
    viewer_ = sessionFiles(*c_.viewer);
  }
  const Tree& frame() {
    return h_.Run({900, 300}, [&](const Ctx& ctx) {
      return fileStripLayout(ctx, strip_, {th_, *viewer_, nullptr, "Office-PC", false});
    });
  }
  const Node* row(const std::string& prefix) {
    for (const Node* n : frame().All("text")) {
      if (n->text.rfind(prefix, 0) == 0) return n;
    }
    return nullptr;
  }
  // Stops the data towards end `to` once some of it has passed, so that a transfer is caught
  // moving.
  // The count lives outside the tap: the pipe calls a copy of the tap for each message.
  void pauseAfterSomeData(int to) {
    auto n = std::make_shared<std::atomic<int>>(0);
    c_.pipe->SetTap(to, [this, to, n](const Bytes& m) {
      if (!m.empty() && m[0] == proto::type::FileChunk && ++*n == 20) c_.pipe->Pause(to, true);
      return true;
    });
  }
  std::string bigFile(const std::string& name) {
    std::string p = dir_ / name;
    test::WriteFile(p, files::testing::randomBytes(8 << 20, 7));
    return p;
  }

  test::TempDir dir_;
  files::testing::Connected c_;
  std::unique_ptr<SessionFiles> viewer_;
  testing::Headless h_;
  Theme th_ = newTheme();
  FileStrip strip_{FileOps{}};
};

TEST_F(StripBetweenManagers, ADownloadCancelledOnTheOtherComputerStaysUntilDismissed) {
  c_.host->Announce({bigFile("big.bin")});
  ASSERT_TRUE(files::testing::eventually([&] { return row("big.bin copied on Office-PC") != nullptr; }));
  pauseAfterSomeData(0);
  strip_.fetch.Click();
  ASSERT_TRUE(files::testing::eventually([&] { return row("Downloading big.bin · ") != nullptr; }));
  auto sending = c_.host->Transfers();
  ASSERT_EQ(sending.size(), 1u);
  c_.host->Cancel(sending[0].ID);
  c_.pipe->Pause(0, false);
  const Node* n = nullptr;
  ASSERT_TRUE(files::testing::eventually([&] { return (n = row("Downloading big.bin was ")) != nullptr; }));
  EXPECT_EQ(n->text, "Downloading big.bin was cancelled on the other computer");
  EXPECT_EQ(n->slot, Slot::Warn);
  EXPECT_TRUE(files::testing::partFiles(dir_ / "viewer/Downloads").empty());
  EXPECT_TRUE(files::testing::eventually([&] { return files::testing::treeOf(dir_ / "viewer/Downloads").empty(); }));
  const Tree& t = frame();
  const Node* dismiss = t.Find("Dismiss", "button");
  ASSERT_NE(dismiss, nullptr);
  ASSERT_EQ(strip_.rows.size(), 1u);
  strip_.rows.begin()->second.dismiss.Click();
  frame();
  EXPECT_TRUE(viewer_->Transfers().empty());
}

TEST_F(StripBetweenManagers, ASendCancelledHereGoesAtOnceAndTheOtherComputerIsTold) {
  pauseAfterSomeData(1);
  ASSERT_FALSE(viewer_->SendFiles({bigFile("huge.bin")}));
  ASSERT_TRUE(files::testing::eventually([&] { return row("Sending huge.bin · ") != nullptr; }));
  ASSERT_EQ(strip_.rows.size(), 1u);
  strip_.rows.begin()->second.cancel.Click();
  frame();
  EXPECT_EQ(row("Sending huge.bin"), nullptr);
  EXPECT_TRUE(viewer_->Transfers().empty());
  c_.pipe->Pause(1, false);
  files::Transfer there = files::testing::finalOnly(*c_.host);
  EXPECT_EQ(there.State, files::StateCancelled);
  EXPECT_EQ(there.Err, "cancelled on the other computer");
  EXPECT_TRUE(files::testing::eventually([&] { return files::testing::partFiles(dir_ / "host/Downloads").empty(); }));
}

}  // namespace
}  // namespace qm::ui
