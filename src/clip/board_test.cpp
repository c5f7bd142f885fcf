#include "clip/board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/queue.h"
#include "base/signal.h"
#include "clip/syncer.h"
#include "clip/x11_fixture_test.h"

namespace qm::clip {
namespace {

using namespace std::chrono_literals;

class X11Board : public X11Desktop {
 protected:
  void SetUp() override {
    X11Desktop::SetUp();
    board = std::make_unique<SystemBoard>(clipboard.get());
  }
  std::unique_ptr<SystemBoard> board;
};

TEST_F(X11Board, ReadsTextAnotherProgramCopied) {
  struct Case {
    const char* name;
    std::string data;
    std::string target;
    std::string want;
  } cases[] = {
      {"utf-8", "héllo wörld ✓", "UTF8_STRING", "héllo wörld ✓"},
      {"mime utf-8", "plain", "text/plain;charset=utf-8", "plain"},
      {"latin-1", "caf\xe9", "STRING", "café"},
      {"up to the first NUL", std::string("ab\0cd", 5), "UTF8_STRING", "ab"},
      {"invalid utf-8 repaired", "a\xffz", "UTF8_STRING", "a\xEF\xBF\xBDz"},
      {"empty", "", "UTF8_STRING", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = Copy(c.data, c.target);
    auto got = board->ReadText();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(X11Board, ReadsLargeTextsUpToTheReadBound) {
  {
    auto other = Copy(std::string(kMaxReadText, 'r'));  // xclip hands this over piece by piece
    auto got = board->ReadText();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), kMaxReadText);
    EXPECT_EQ(got->find_first_not_of('r'), std::string::npos);
  }
  auto other = Copy(std::string(kMaxReadText + 1, 'r'));
  EXPECT_FALSE(board->ReadText().has_value());
}

TEST_F(X11Board, NoTextWhenThereIsNoneOrOnlyFiles) {
  EXPECT_FALSE(board->ReadText().has_value());  // nobody owns the clipboard
  auto other = Copy("file:///tmp/x\r\n", "text/uri-list");
  EXPECT_FALSE(board->ReadText().has_value());
}

TEST_F(X11Board, WrittenTextIsPastedByAnotherProgram) {
  for (const std::string& text : {std::string("ünïcode ✓"), std::string(3 << 20, 'w')}) {
    SCOPED_TRACE(text.size());
    ASSERT_FALSE(board->WriteText(text));
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
      auto pasted = Paste(target);
      EXPECT_EQ(pasted.status, 0) << pasted.err;
      EXPECT_EQ(pasted.out, text) << target;
    }
    auto own = board->ReadText();  // served to ourselves as to anyone
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, text);
  }
  auto targets = Paste("TARGETS");
  EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
  EXPECT_EQ(targets.out.find("text/uri-list"), std::string::npos) << targets.out;
}

TEST_F(X11Board, WritesTextWithoutItsNULs) {
  ASSERT_FALSE(board->WriteText(std::string("a\0b\0c", 5)));
  EXPECT_EQ(Paste().out, "abc");
}

TEST_F(X11Board, OurWriteMovesTheNumberOnceAndAnotherProgramsCopyAgain) {
  uint32_t before = board->Seq();
  ASSERT_FALSE(board->WriteText("ours"));
  uint32_t after = board->Seq();
  EXPECT_NE(after, before);
  // The server's notice of our own ownership arrives later; it must not count again, or the
  // Syncer would take its own write for a new local copy.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(board->Seq(), after);
  auto other = Copy("theirs");
  EXPECT_NE(board->Seq(), after);
}

TEST_F(X11Board, ABusyClipboardIsTriedTenTimesAndKeepsItsContent) {
  auto other = Copy("kept");
  CountingClipboard counting(*clipboard);
  SystemBoard b(&counting);
  clipboard->SetFaults({.busy = true});
  auto start = std::chrono::steady_clock::now();
  Error err = b.WriteText("new");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "clipboard: another program is using it");
  EXPECT_EQ(counting.opens.load(), 10);
  EXPECT_GE(took, 100ms);  // 10 ms after each try, the last one too
  EXPECT_FALSE(b.ReadText().has_value());
  clipboard->SetFaults({});
  EXPECT_EQ(Paste().out, "kept");
  EXPECT_EQ(b.ReadText().value_or(""), "kept");
}

TEST_F(X11Board, AWriteWaitsForAnotherThreadToCloseTheClipboard) {
  Signal opened, release;
  std::thread holder([&] {
    ASSERT_TRUE(clipboard->Open());
    opened.Close();
    release.WaitFor(40ms);
    clipboard->Close();
  });
  ASSERT_TRUE(opened.WaitFor(5s));
  EXPECT_FALSE(board->WriteText("after the holder"));
  holder.join();
  EXPECT_EQ(Paste().out, "after the holder");
}

TEST_F(X11Board, ARefusedTextLeavesTheClipboardEmpty) {
  auto other = Copy("before");
  clipboard->SetFaults({.refuse = true});
  Error err = board->WriteText("refused");
  clipboard->SetFaults({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "clipboard: the text was refused");
  EXPECT_NE(Paste().status, 0);
  EXPECT_FALSE(board->ReadText().has_value());
}

// The synchroniser over the real clipboard: a copy on the desktop goes out, a received text can
// be pasted on the desktop, and nothing comes back.
TEST_F(X11Board, SyncerCarriesTextBothWaysWithoutEcho) {
  Queue<std::string> sent(8);
  auto syncer = New(board.get(), [&](const std::string& t) { sent.TryPut(t); }, nullptr, false, 10ms);
  Signal done;
  std::thread run([&] { syncer->Run(done); });

  auto other = Copy("from the desktop");
  EXPECT_EQ(sent.GetUntil(After(5s)).value_or(""), "from the desktop");

  syncer->Receive("from the other computer");
  EXPECT_EQ(Paste().out, "from the other computer");
  EXPECT_FALSE(sent.GetUntil(After(300ms)).has_value());

  done.Close();
  run.join();
}

}  // namespace
}  // namespace qm::clip
