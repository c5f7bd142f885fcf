// The picker's window content under Xvfb in both themes at both densities, kept as PNGs under
// ui-renders/ for a person to look at: the file picker with two files selected, and the folder
// picker after a folder failed to open. Probe pixels and the layout tree are checked here.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "ui/kit/picker.h"
#include "ui/kit/render_testing.h"

namespace qm::ui {
namespace {

namespace fs = std::filesystem;
using testing::hex;
using testing::near;
using testing::render;
using testing::Shot;

class PickerRenders : public testing::RenderSuite {
 protected:
  void SetUp() override {
    RenderSuite::SetUp();
    for (const char* d : {"Holiday 2026", "Invoices", "Scans"}) fs::create_directories(dir_ / d);
    for (const char* f : {"budget.ods", "beach.jpg", "Contract (signed).pdf", "notes.txt", "sunset.jpg"}) {
      test::WriteFile(dir_ / f, f);
    }
  }
  Shot draw(Picker& p) {
    Theme th = newTheme();
    return render({640, 480}, scale(), [&](const Ctx& ctx) {
      syncTheme(th);
      return pickerLayout(p, th, ctx);
    });
  }
  const Node* rowOf(const Shot& s, const std::string& name) {
    for (const Node* n : s.tree.All("row")) {
      if (n->text == name) return n;
    }
    return nullptr;
  }
  // Selection over the list's Field background.
  static Color selectedOnField() {
    const Palette& p = pal();
    const Color s = p.Selection(), f = p.Field();
    auto mix = [&](uint8_t a, uint8_t b) { return uint8_t((a * s.a + b * (255 - s.a) + 127) / 255); };
    return Color{mix(s.r, f.r), mix(s.g, f.g), mix(s.b, f.b), 255};
  }
  test::TempDir dir_;
};

TEST_P(PickerRenders, TheFilePickerWithTwoFilesChosen) {
  platform::PickerRequest r;
  r.title = "Send files to the remote computer";
  r.okLabel = "Send";
  Picker p(r, dir_.path());
  TimePoint t{};
  for (const PickerEntry& e : p.Entries()) {
    if (e.name == "beach.jpg" || e.name == "notes.txt") {
      p.Press({int(&e - p.Entries().data()), true, false}, t += std::chrono::seconds(2));
    }
  }
  Shot s = draw(p);
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("picker-files"), s.pixels, s.size));
  const Palette& pl = pal();

  std::vector<std::string> rows;
  for (const Node* n : s.tree.All("row")) rows.push_back(n->text);
  EXPECT_EQ(rows, (std::vector<std::string>{"Holiday 2026", "Invoices", "Scans", "beach.jpg", "budget.ods",
                                            "Contract (signed).pdf", "notes.txt", "sunset.jpg"}));
  EXPECT_NE(s.tree.Find("2 files selected"), nullptr);
  const Node* send = s.tree.Find("Send", "button");
  ASSERT_NE(send, nullptr);
  EXPECT_FALSE(send->disabled);
  EXPECT_EQ(send->rect.max, (Point{dp(640) - dp(16), dp(480) - dp(16)}));
  EXPECT_EQ(s.tree.Find(dir_.path(), "field")->font, "Inter Tight Medium");

  EXPECT_TRUE(near(s.at(dp(4), dp(4)), pl.Window())) << hex(s.at(dp(4), dp(4)));
  // A selected row shows Selection over the list's Field; the one under it only Field.
  const Node* beach = rowOf(s, "beach.jpg");
  const Node* budget = rowOf(s, "budget.ods");
  ASSERT_TRUE(beach && budget);
  const int x = beach->rect.max.x - dp(30);
  Color on = s.at(x, (beach->rect.min.y + beach->rect.max.y) / 2);
  EXPECT_TRUE(near(on, selectedOnField(), 4)) << hex(on) << " want " << hex(selectedOnField());
  Color off = s.at(x, (budget->rect.min.y + budget->rect.max.y) / 2);
  EXPECT_TRUE(near(off, pl.Field())) << hex(off);
  // The folder mark in Accent; Send in Accent with its text in OnAccent somewhere.
  const Node* icon = s.tree.All("icon")[0];
  EXPECT_EQ(icon->role, "folder");
  Color mark = s.at(icon->rect.min.x + icon->rect.W() / 2, icon->rect.min.y + icon->rect.H() * 2 / 3);
  EXPECT_TRUE(near(mark, pl.Accent(), 6)) << hex(mark);
  EXPECT_TRUE(near(s.at(send->rect.min.x + dp(3), (send->rect.min.y + send->rect.max.y) / 2), pl.Accent(), 6));
  // Names are cut to the row, never wrapped.
  for (const Node* n : s.tree.All("text")) EXPECT_EQ(n->text.find('\n'), std::string::npos) << n->text;
}

TEST_P(PickerRenders, TheFolderPickerAfterAFolderFailedToOpen) {
  platform::PickerRequest r;
  r.folders = true;
  r.title = "Choose where to install Quillomar";
  Picker p(r, dir_.path());
  p.path.SetText("Archive 2019");  // as typed
  p.GoTyped("Archive 2019");
  Shot s = draw(p);
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("picker-folders"), s.pixels, s.size));
  const Palette& pl = pal();

  EXPECT_EQ(s.tree.All("row").size(), 3u);  // only the folders
  const std::string why = "Could not open " + (dir_ / "Archive 2019") + ": no such file or directory.";
  const Node* err = s.tree.Find(why);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->slot, Slot::Bad);
  const Node* field = s.tree.Find("Archive 2019", "field");  // the typed text stays to be mended
  ASSERT_NE(field, nullptr);
  EXPECT_GE(err->rect.min.y, field->rect.max.y + dp(10));
  EXPECT_LE(err->rect.max.y, s.tree.All("row")[0]->rect.min.y);
  const Node* ok = s.tree.Find("Select folder", "button");
  ASSERT_NE(ok, nullptr);
  EXPECT_FALSE(ok->disabled);  // the shown folder can still be chosen
  EXPECT_NE(s.tree.Find(dir_.path()), nullptr);  // and the line beside the buttons names it
  bool bad = false;
  for (int y = err->rect.min.y; y < err->rect.max.y && !bad; y++) {
    for (int xx = err->rect.min.x; xx < err->rect.min.x + dp(120) && !bad; xx++) bad = near(s.at(xx, y), pl.Bad(), 40);
  }
  EXPECT_TRUE(bad) << "the error line shows in Bad";
}

INSTANTIATE_TEST_SUITE_P(Looks, PickerRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

}  // namespace
}  // namespace qm::ui
