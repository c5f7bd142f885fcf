// The settings panel's About section in each of its states, and the profile row's gear with and
// without the update dot, in real windows under Xvfb in both themes at both densities, against
// a local web site that announces releases signed with a key of the suite's own: kept as PNGs
// under the build tree (ui-renders/), with probe pixels and the layout tree checked here.
#include <gtest/gtest.h>

#include <cmath>

#include "release/publish.h"
#include "support/fake_web.h"
#include "ui/kit/render_testing.h"
#include "ui/main/main_render_testing.h"
#include "ui/main/updates_pane.h"

namespace qm::ui {
namespace {

using testing::hex;
using testing::near;
using testing::Shot;

constexpr const char* kNote =
    "Updating asks for administrator approval once and restarts Quillomar. A session with this computer drops for a "
    "few seconds and can be reconnected.";

// What the site announces for a render.
enum class Site { Newer, Same, Broken };

class UpdateRenders : public testing::RenderSuite {
 protected:
  static void SetUpTestSuite() {
    RenderSuite::SetUpTestSuite();
    site_ = new test::FakeWebSite();
    key_ = new release::KeyPair(*release::NewKeyPair());
    dir_ = new test::TempDir();
  }
  static void TearDownTestSuite() {
    delete site_;
    delete key_;
    delete dir_;
    RenderSuite::TearDownTestSuite();
  }
  static void announce(Site what) {
    if (what == Site::Broken) {
      site_->Put("/releases/latest.json", "{}");
      return;
    }
    const std::string version = what == Site::Newer ? "0.3.0" : "0.2.7";
    const std::string file = *dir_ / ("Quillomar-" + version);
    test::WriteFile(file, "an installer");
    auto m = release::ManifestFor(file, version, WallTime(std::chrono::seconds(1760000000)), "notes");
    site_->Put("/releases/latest.json", *release::SignNotice(key_->Seed, *m));
  }

  // The window with the panel open once the check at start has ended, after `setup`.
  Shot shot(Site what, bool canUpdate, std::function<void(Manager&)> setup = nullptr, bool panel = true) {
    announce(what);
    ManagerOps ops;
    if (canUpdate) ops.Update = [](const Context&, std::function<void(const std::string&)>) { return Error(); };
    testing::AppPrep prep{[](core::AppOptions& o) {
                            o.Web = core::AppOptions::WebSite{site_->URL(), site_->CAFile(), key_->Public};
                          },
                          nullptr};
    return testing::renderMain(
        {1120, 900}, scale(),
        [setup, panel](Manager& m) {
          // The check at start has ended: its completion waits in the queue, or a frame before
          // this one has run it already.
          EXPECT_TRUE(test::Eventually([&] { return m.acct.done.Size() > 0 || !m.upd.busy; },
                                       std::chrono::seconds(30)));
          m.drain();
          EXPECT_FALSE(m.upd.busy);
          m.settingsOpen = panel;
          if (setup) setup(m);
        },
        ops, nullptr, prep);
  }
  // The panel's part of the shot as its own picture, and its checks: the section's title and
  // version line.
  const Node* keep(const Shot& s, const std::string& what) {
    const Node* panel = nullptr;
    for (const Node* f : s.tree.All("fill")) {
      if (f->slot == Slot::Card && f->radius == dp(12)) panel = f;
    }
    EXPECT_NE(panel, nullptr);
    if (!panel) return nullptr;
    const Rect r = panel->rect;
    std::vector<uint8_t> part(size_t(r.W()) * size_t(r.H()) * 4);
    for (int y = 0; y < r.H(); y++) {
      const uint8_t* from = &s.pixels[(size_t(r.min.y + y) * size_t(s.size.x) + size_t(r.min.x)) * 4];
      std::copy(from, from + size_t(r.W()) * 4, &part[size_t(y) * size_t(r.W()) * 4]);
    }
    EXPECT_TRUE(WritePNG(name("about-" + what), part, {r.W(), r.H()}));
    const Node* title = s.tree.Find("About", "text");
    EXPECT_NE(title, nullptr);
    const Node* version = s.tree.Find("Quillomar 0.2.7", "text");
    EXPECT_NE(version, nullptr);
    if (title && version) {
      EXPECT_EQ(title->sp, 16);
      EXPECT_EQ(version->sp, 14);
      EXPECT_EQ(version->slot, Slot::Text);
      EXPECT_EQ(version->rect.min.x, r.min.x + dp(20));
      EXPECT_GT(version->rect.min.y, title->rect.max.y);
    }
    return panel;
  }
  // The state beside the version: its colour slot, at the panel's right inset, drawn in it.
  void checkState(const Shot& s, const Node* panel, const std::string& text, Slot slot, Color c) {
    const Node* n = s.tree.Find(text, "text");
    ASSERT_NE(n, nullptr) << text;
    EXPECT_EQ(n->slot, slot);
    EXPECT_EQ(n->sp, 13);
    EXPECT_LE(n->rect.max.x, panel->rect.max.x - dp(20));
    EXPECT_GE(n->rect.max.x, panel->rect.max.x - dp(20) - dp(2));
    EXPECT_TRUE(inked(s, n->rect, c)) << text << " is not drawn in " << hex(c);
  }
  // Whether some pixel inside the rectangle is close to the colour (a text's strokes).
  static bool inked(const Shot& s, Rect r, Color c) {
    for (int y = r.min.y; y < r.max.y; y++) {
      for (int x = r.min.x; x < r.max.x; x++) {
        if (near(s.at(x, y), c, 40)) return true;
      }
    }
    return false;
  }
  Color buttonBack(const Shot& s, const Node* b) { return s.at(b->rect.min.x + dp(5), (b->rect.min.y + b->rect.max.y) / 2); }
  // The buttons of the About section, left to right, and their checks.
  void checkButtons(const Shot& s, const std::vector<std::string>& labels, bool disabled) {
    const Node* prev = nullptr;
    for (const std::string& l : labels) {
      const Node* b = s.tree.Find(l, "button");
      ASSERT_NE(b, nullptr) << l;
      EXPECT_EQ(b->disabled, disabled) << l;
      if (prev) {
        EXPECT_EQ(b->rect.min.x, prev->rect.max.x + dp(6)) << l;
      }
      const bool primary = l != "Check for updates";
      if (!disabled) {
        EXPECT_TRUE(near(buttonBack(s, b), primary ? pal().Accent() : pal().Secondary(), 4)) << l << " " << hex(buttonBack(s, b));
      }
      prev = b;
    }
    for (const char* l : {"Update now", "Download from the website", "Check for updates"}) {
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) {
        EXPECT_EQ(s.tree.Find(l, "button"), nullptr) << l;
      }
    }
  }
  const Node* text(const Shot& s, const std::string& t) {
    for (const Node* n : s.tree.All("text")) {
      std::string x = n->text;
      std::replace(x.begin(), x.end(), '\n', ' ');
      if (x == t) return n;
    }
    return nullptr;
  }

  static test::FakeWebSite* site_;
  static release::KeyPair* key_;
  static test::TempDir* dir_;
};

test::FakeWebSite* UpdateRenders::site_ = nullptr;
release::KeyPair* UpdateRenders::key_ = nullptr;
test::TempDir* UpdateRenders::dir_ = nullptr;

TEST_P(UpdateRenders, Checking) {
  Shot s = shot(Site::Newer, true, [](Manager& m) { m.upd.busy = true; });
  ASSERT_FALSE(s.pixels.empty());
  const Node* panel = keep(s, "checking");
  ASSERT_NE(panel, nullptr);
  checkState(s, panel, "Checking\xE2\x80\xA6", Slot::Muted, pal().Muted());
  checkButtons(s, {"Update now", "Check for updates"}, true);
}

TEST_P(UpdateRenders, UpToDate) {
  Shot s = shot(Site::Same, true);
  ASSERT_FALSE(s.pixels.empty());
  const Node* panel = keep(s, "up-to-date");
  ASSERT_NE(panel, nullptr);
  checkState(s, panel, "Up to date", Slot::Good, pal().Good());
  EXPECT_EQ(text(s, kNote), nullptr);
  checkButtons(s, {"Check for updates"}, false);
  const Node* check = s.tree.Find("Check for updates", "button");
  EXPECT_EQ(check->rect.min.x, panel->rect.min.x + dp(20));
  EXPECT_EQ(check->rect.max.y + dp(20), panel->rect.max.y);  // the last of the panel
}

TEST_P(UpdateRenders, NewerWithUpdate) {
  Shot s = shot(Site::Newer, true);
  ASSERT_FALSE(s.pixels.empty());
  const Node* panel = keep(s, "newer-update");
  ASSERT_NE(panel, nullptr);
  checkState(s, panel, "Quillomar 0.3.0 is available", Slot::Link, pal().Link());
  const Node* note = text(s, kNote);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->slot, Slot::Muted);
  EXPECT_EQ(note->sp, 13);
  checkButtons(s, {"Update now", "Check for updates"}, false);
  EXPECT_EQ(s.tree.Find("Update now", "button")->rect.min.y, note->rect.max.y + dp(12));
}

TEST_P(UpdateRenders, NewerWithoutUpdate) {
  Shot s = shot(Site::Newer, false);
  ASSERT_FALSE(s.pixels.empty());
  const Node* panel = keep(s, "newer-download");
  ASSERT_NE(panel, nullptr);
  checkState(s, panel, "Quillomar 0.3.0 is available", Slot::Link, pal().Link());
  EXPECT_EQ(text(s, kNote), nullptr);
  checkButtons(s, {"Download from the website", "Check for updates"}, false);
}

TEST_P(UpdateRenders, CheckFailed) {
  Shot s = shot(Site::Broken, true);
  ASSERT_FALSE(s.pixels.empty());
  const Node* panel = keep(s, "check-failed");
  ASSERT_NE(panel, nullptr);
  const Node* err = text(s, "Release: the release notice is not valid.");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->slot, Slot::Warn);
  EXPECT_TRUE(inked(s, err->rect, pal().Warn()));
  EXPECT_EQ(err->rect.min.y, s.tree.Find("Quillomar 0.2.7", "text")->rect.max.y + dp(6));
  for (const char* none : {"Up to date", "Checking\xE2\x80\xA6"}) EXPECT_EQ(s.tree.Find(none, "text"), nullptr);
  checkButtons(s, {"Check for updates"}, false);
}

TEST_P(UpdateRenders, Installing) {
  Shot s = shot(Site::Newer, true, [](Manager& m) {
    m.upd.installing = true;
    m.upd.SetStep("Downloading the new version\xE2\x80\xA6 42%");
  });
  ASSERT_FALSE(s.pixels.empty());
  const Node* panel = keep(s, "installing");
  ASSERT_NE(panel, nullptr);
  const Node* step = text(s, "Downloading the new version\xE2\x80\xA6 42%");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->slot, Slot::Muted);
  EXPECT_EQ(text(s, kNote), nullptr);
  checkButtons(s, {"Update now", "Check for updates"}, true);
}

TEST_P(UpdateRenders, InstallationFailed) {
  Shot s = shot(Site::Newer, true, [](Manager& m) {
    m.upd.failed = "The new version could not be installed: the disk is full.";
  });
  ASSERT_FALSE(s.pixels.empty());
  const Node* panel = keep(s, "install-failed");
  ASSERT_NE(panel, nullptr);
  const Node* failed = text(s, "The new version could not be installed: the disk is full.");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->slot, Slot::Bad);
  EXPECT_TRUE(inked(s, failed->rect, pal().Bad()));
  checkButtons(s, {"Download from the website", "Check for updates"}, false);
}

// The bottom of the side column with the gear, with and without the dot.
TEST_P(UpdateRenders, GearWithAndWithoutTheDot) {
  for (Site what : {Site::Newer, Site::Same}) {
    const bool newer = what == Site::Newer;
    Shot s = shot(what, true, nullptr, false);
    ASSERT_FALSE(s.pixels.empty());
    const Node* g = s.tree.Find("gear", "icon");
    ASSERT_NE(g, nullptr);
    const int h = dp(80), w = dp(376);
    std::vector<uint8_t> part(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; y++) {
      const uint8_t* from = &s.pixels[(size_t(s.size.y - h + y) * size_t(s.size.x)) * 4];
      std::copy(from, from + size_t(w) * 4, &part[size_t(y) * size_t(w) * 4]);
    }
    ASSERT_TRUE(WritePNG(name(newer ? "gear-dot" : "gear"), part, {w, h}));
    // The dot's middle: 8 dp across, its left edge at the gear's width + 2 − 8 dp, 2 dp above.
    const int cx = g->rect.min.x + g->rect.W() + dp(2) - dp(8) + dp(4), cy = g->rect.min.y - dp(2) + dp(4);
    Color c = s.at(cx, cy);
    if (newer) {
      EXPECT_TRUE(near(c, pal().Accent(), 12)) << hex(c);
    } else {
      EXPECT_FALSE(near(c, pal().Accent(), 60)) << hex(c);
    }
    // Above the gear, where only the dot reaches.
    Color above = s.at(cx, g->rect.min.y - dp(1));
    EXPECT_EQ(near(above, pal().Accent(), 30), newer) << hex(above);
    int dots = 0;
    for (const Node* d : s.tree.All("dot")) dots += d->slot == Slot::Accent && d->rect.W() == dp(8) && d->rect.min.y == g->rect.min.y - dp(2);
    EXPECT_EQ(dots, newer ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, UpdateRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

}  // namespace
}  // namespace qm::ui
