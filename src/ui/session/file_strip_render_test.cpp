// The file strip in a small window of its own under Xvfb, above a black area where a session
// window shows the remote screen: every kind of row in both themes at both densities, kept as
// PNGs under ui-renders/ for a person to look at, with probe pixels checked here.
#include <gtest/gtest.h>

#include "ui/kit/render_testing.h"
#include "ui/session/file_strip.h"
#include "ui/session/paste.h"
#include "ui/session/paste_fakes_test.h"

namespace qm::ui {
namespace {

using testing::near;
using testing::render;
using testing::Shot;
using StripRenders = testing::RenderSuite;

files::Transfer tr(uint64_t id, bool incoming, files::State state, int count, const std::string& name) {
  files::Transfer t = testing::tr(incoming, state, count, name);
  t.ID = id;
  return t;
}

// The strip over black, where a session window shows the remote screen.
Shot renderStrip(float scale, FileStrip& strip, testing::FakeFiles& files, Paster* paster) {
  Theme th = newTheme();
  return render({980, 420}, scale, [&](const Ctx& ctx) {
    syncTheme(th);
    fillRounded(ctx, ctx.cs.max, rgb(0x000000), 0);
    return Column().Layout(ctx, {Rigid([&](const Ctx& c) {
                                   return fileStripLayout(c, strip, {th, files, paster, "Office-PC", false});
                                 }),
                                 Flexed(1, [](const Ctx& c) { return Dims{c.cs.max, 0}; })});
  });
}

TEST_P(StripRenders, EveryKindOfRow) {
  testing::FakeKeys keys;
  testing::FakeFiles files;
  testing::NumberBoard board;
  auto virt = std::make_shared<testing::FakeVirtual::State>();
  PasterSeams seams;
  seams.board = &board;
  seams.copied = [] { return std::vector<std::string>{}; };
  seams.virtualBoard = [&]() -> Result<std::unique_ptr<PasteBoard>> {
    return std::unique_ptr<PasteBoard>(new testing::FakeVirtual(virt));
  };
  auto paster = newPaster(keys, files, "Office-PC", nullptr, nullptr, nullptr, seams);
  files.standing = {5, {"quarterly-figures.xlsx"}, 1, 48300000, {{"quarterly-figures.xlsx", 48300000}}};
  paster->follow(files.standing);  // on this computer's clipboard: the row says so

  auto sending = tr(1, false, files::StateMoving, 1, "report.pdf");
  sending.Total = 2500000;
  sending.Done = 1250000;
  sending.Rate = 1200000;
  auto downloading = tr(2, true, files::StateMoving, 3, "holiday-0412.jpg");
  downloading.Total = 9000000;
  downloading.Finished = 1;
  downloading.Done = 6300000;
  downloading.Rate = 3400000;
  auto asking = tr(3, true, files::StateWaiting, 1, "budget.ods");
  auto got = tr(4, true, files::StateDone, 3, "holiday-0410.jpg");
  got.Folder = "/home/ada/Downloads";
  auto theirs = tr(5, false, files::StateCancelled, 1, "draft.docx");
  theirs.Err = "cancelled on the other computer";
  auto failed = tr(6, false, files::StateFailed, 2, "notes");
  failed.Err = "the other computer could not take it: file transfer is turned off on that computer";
  files.list = {sending, downloading, asking, got, theirs, failed};
  FileStrip strip{FileOps{nullptr, [](const std::string&) {}}};
  strip.notice = "Could not send: There are no files to send in what was chosen.";
  paster->say("2 files are ready on Office-PC: press Ctrl+V there to paste.");

  Shot s = renderStrip(scale(), strip, files, paster.get());
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("strip"), s.pixels, s.size));
  const Palette& p = pal();

  const Node* offer = s.tree.Find(
      "quarterly-figures.xlsx copied on Office-PC · 48.3 MB · paste anywhere on this computer, or", "text");
  ASSERT_NE(offer, nullptr);
  const Node* rate = s.tree.Find("Sending report.pdf · 50% · 1.2 MB/s", "text");
  ASSERT_NE(rate, nullptr);
  EXPECT_NE(s.tree.Find("Downloading holiday-0412.jpg · 2 of 3 · 70% · 3.4 MB/s", "text"), nullptr);
  EXPECT_NE(s.tree.Find("Asking Office-PC for budget.ods…", "text"), nullptr);
  EXPECT_NE(s.tree.Find("Downloaded 3 files from Office-PC to /home/ada/Downloads", "text"), nullptr);
  EXPECT_NE(s.tree.Find("Sending draft.docx was cancelled on the other computer", "text"), nullptr);
  EXPECT_EQ(s.tree.All("text").size(), 9u);
  EXPECT_EQ(s.tree.All("progress").size(), 2u);

  // The strip's Card behind the rows, its bottom line, and the black below it.
  auto fills = s.tree.All("fill");
  ASSERT_GE(fills.size(), 3u);
  const Rect strip1 = fills[1]->rect;  // after the window's black
  EXPECT_EQ(fills[1]->slot, Slot::Card);
  Color card = s.at(strip1.max.x - dp(4), offer->rect.min.y - dp(3));
  EXPECT_TRUE(near(card, p.Card())) << int(card.r) << "," << int(card.g) << "," << int(card.b);
  Color bottom = s.at(dp(5), strip1.max.y - 1);
  EXPECT_TRUE(near(bottom, p.Line()));
  EXPECT_TRUE(near(s.at(dp(5), strip1.max.y + dp(4)), rgb(0x000000)));

  // The half-filled bar: Accent at a quarter of it, Line at three quarters.
  const Node* bar = s.tree.All("progress")[0];
  EXPECT_EQ(bar->rect.min.y + bar->rect.H() / 2 >= rate->rect.min.y, true);
  int mid = bar->rect.min.y + bar->rect.H() / 2;
  EXPECT_TRUE(near(s.at(bar->rect.min.x + bar->rect.W() / 4, mid), p.Accent(), 6));
  EXPECT_TRUE(near(s.at(bar->rect.min.x + bar->rect.W() * 3 / 4, mid), p.Line(), 6));
  // Texts are drawn in their slots: some pixel of the cancelled row is Warn-ish, of the failure Bad-ish.
  auto inks = [&](const Node* n, Color want) {
    for (int y = n->rect.min.y; y < n->rect.max.y; y++) {
      for (int x = n->rect.min.x; x < std::min(n->rect.max.x, n->rect.min.x + dp(200)); x++) {
        if (near(s.at(x, y), want, 40)) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(inks(s.tree.Find("Sending draft.docx was cancelled on the other computer", "text"), p.Warn()));
  EXPECT_TRUE(inks(s.tree.Find("Could not send: There are no files to send in what was chosen.", "text"), p.Bad()));
}

INSTANTIATE_TEST_SUITE_P(Looks, StripRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

}  // namespace
}  // namespace qm::ui
