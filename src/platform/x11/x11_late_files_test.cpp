// Files offered on the CLIPBOARD selection before they exist: the list is asked for only when a
// program wants it, and the answer to that program waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/x11/x11_clipboard_selection.h"
#include "support/xclip.h"
#include "support/xvfb_suite.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Keeps every answer function it is handed, for the test to call when it likes.
class HeldFiles final : public LateFiles {
 public:
  void Want(Answer answer) override {
    std::lock_guard<std::mutex> lk(mu_);
    answers_.push_back(std::move(answer));
  }
  int Wants() {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(answers_.size());
  }
  void Give(std::optional<Paths> paths) {
    Answer a;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ASSERT_FALSE(answers_.empty());
      a = answers_.back();
    }
    a(std::move(paths));
  }

 private:
  std::mutex mu_;
  std::vector<Answer> answers_;
};

class LateFilesOnX : public test::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (HasFatalFailure()) return;
    sel = X11ClipboardSelection::Open(display(), [this] { changes++; });
    ASSERT_NE(sel, nullptr);
    files = std::make_shared<HeldFiles>();
  }
  std::future<test::RunResult> paste(const std::string& target) {
    return std::async(std::launch::async, [this, target] { return test::XclipPaste(display(), target); });
  }

  std::atomic<int> changes{0};
  std::unique_ptr<X11ClipboardSelection> sel;
  std::shared_ptr<HeldFiles> files;
};

TEST_F(LateFilesOnX, TheListIsAskedForOnlyWhenAProgramWantsItAndGivenWhenItComes) {
  ASSERT_TRUE(sel->OfferLate(files));
  EXPECT_TRUE(sel->HoldsLate(files.get()));
  auto targets = test::XclipPaste(display(), "TARGETS");
  for (const char* t : {"text/uri-list", "x-special/gnome-copied-files", "QM_LATE_FILES"}) {
    EXPECT_NE(targets.out.find(t), std::string::npos) << t << " in " << targets.out;
  }
  EXPECT_EQ(targets.out.find("UTF8_STRING"), std::string::npos);
  // This program's own look at the clipboard is no paste: no files here, nothing asked for.
  auto offer = sel->Offers();
  EXPECT_FALSE(offer.files);
  EXPECT_TRUE(offer.late);
  EXPECT_FALSE(sel->Files(1 << 20, 1000, 4096).has_value());
  EXPECT_EQ(files->Wants(), 0);

  // Two programs paste at once: one question, both answered with it.
  auto uris = paste("text/uri-list");
  auto gnome = paste("x-special/gnome-copied-files");
  ASSERT_TRUE(eventually([&] { return sel->LateWaiting() == 2; }));
  EXPECT_EQ(uris.wait_for(0s), std::future_status::timeout);  // they wait meanwhile
  EXPECT_EQ(files->Wants(), 1);
  files->Give(Paths{"/staging/p/report.pdf", "/staging/p/a b"});
  auto u = uris.get();
  auto g = gnome.get();
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "file:///staging/p/report.pdf\r\nfile:///staging/p/a%20b\r\n");
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.out, "copy\nfile:///staging/p/report.pdf\nfile:///staging/p/a%20b");

  // The next paste asks again (the offer decides whether its files are still there).
  auto again = paste("text/uri-list");
  ASSERT_TRUE(eventually([&] { return files->Wants() == 2; }));
  files->Give(Paths{"/staging/p/report.pdf"});
  EXPECT_EQ(again.get().out, "file:///staging/p/report.pdf\r\n");
}

TEST_F(LateFilesOnX, ARefusedListAndAWaitPastTheBoundFailTheProgramsThatAsked) {
  ASSERT_TRUE(sel->OfferLate(files));
  auto refused = paste("text/uri-list");
  ASSERT_TRUE(eventually([&] { return files->Wants() == 1; }));
  files->Give(std::nullopt);
  auto r = refused.get();
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");

  sel->SetLateWait(400ms);
  auto start = std::chrono::steady_clock::now();
  auto late = paste("x-special/gnome-copied-files");
  ASSERT_TRUE(eventually([&] { return files->Wants() == 2; }));
  auto l = late.get();  // never answered: given up at the bound
  EXPECT_NE(l.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The list that comes after all serves nobody; the next program asks anew.
  files->Give(Paths{"/x"});
  auto next = paste("text/uri-list");
  ASSERT_TRUE(eventually([&] { return files->Wants() == 3; }));
  files->Give(Paths{"/y"});
  EXPECT_EQ(next.get().out, "file:///y\r\n");
}

TEST_F(LateFilesOnX, ALongListGoesPieceByPiece) {
  ASSERT_TRUE(sel->OfferLate(files));
  Paths many;
  std::string want;
  for (int i = 0; i < 4000; i++) {
    many.push_back("/staging/fetch/paste/" + std::string(100, 'f') + std::to_string(i));
    want += "file://" + many.back() + "\r\n";
  }
  ASSERT_GT(want.size(), 256u * 1024);
  auto uris = paste("text/uri-list");
  ASSERT_TRUE(eventually([&] { return files->Wants() == 1; }));
  files->Give(many);
  auto u = uris.get();
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_TRUE(u.out == want) << u.out.size() << " bytes instead of " << want.size();
}

TEST_F(LateFilesOnX, AnotherProgramTakingTheClipboardEndsTheOfferAndItsWaits) {
  ASSERT_TRUE(sel->OfferLate(files));
  auto waiting = paste("text/uri-list");
  ASSERT_TRUE(eventually([&] { return files->Wants() == 1; }));
  auto before = changes.load();
  test::XclipCopy other(display(), "theirs");
  ASSERT_TRUE(eventually([&] { return !sel->HoldsLate(files.get()); }));
  EXPECT_GT(changes.load(), before);
  EXPECT_EQ(sel->LateWaiting(), 0u);
  auto w = waiting.get();  // refused at once, not at the bound
  EXPECT_NE(w.status, 0);
  // Withdrawing what is no longer ours leaves the other program's content alone.
  EXPECT_FALSE(sel->WithdrawLate(files.get()));
  EXPECT_EQ(test::XclipPaste(display()).out, "theirs");
  files->Give(Paths{"/late"});  // an answer for an offer that is gone is dropped
  EXPECT_EQ(test::XclipPaste(display()).out, "theirs");
}

TEST_F(LateFilesOnX, WithdrawingEmptiesTheClipboardAndANewOfferReplacesTheOld) {
  ASSERT_TRUE(sel->OfferLate(files));
  auto second = std::make_shared<HeldFiles>();
  auto waiting = paste("text/uri-list");
  ASSERT_TRUE(eventually([&] { return files->Wants() == 1; }));
  ASSERT_TRUE(sel->OfferLate(second));
  EXPECT_EQ(sel->LateWaiting(), 0u);
  EXPECT_NE(waiting.get().status, 0);
  EXPECT_FALSE(sel->HoldsLate(files.get()));
  EXPECT_FALSE(sel->WithdrawLate(files.get()));
  EXPECT_TRUE(sel->HoldsLate(second.get()));
  int before = changes.load();
  EXPECT_TRUE(sel->WithdrawLate(second.get()));
  EXPECT_GT(changes.load(), before);
  EXPECT_FALSE(sel->HoldsLate(second.get()));
  auto targets = test::XclipPaste(display(), "TARGETS");
  EXPECT_NE(targets.status, 0) << targets.out;  // nobody owns it
  EXPECT_EQ(second->Wants(), 0);
}

}  // namespace
}  // namespace qm::platform
