#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "config/testing.h"
#include "rendezvous/handshake.h"
#include "ui/kit/frame.h"
#include "ui/kit/image.h"
#include "ui/main/main_window_testing.h"
#include "ui/session/preview_store.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakeRemote;

class SavedComputers : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (HasFatalFailure()) return;
    store_ = std::make_shared<PreviewStore>(root_ / "previews", clock_);
    m_->previews = store_;
    m_->clock = &clock_;
  }
  void TearDown() override {
    m_.reset();
    store_.reset();
    ManagerTest::TearDown();
  }

  // The grid alone at `widthPx` (scale 1), with room for every row.
  const Tree& grid(int widthPx) {
    return h_.Run({widthPx, 20000}, [&](const Ctx& c) {
      Ctx l = c;
      l.cs = {{widthPx, 0}, {widthPx, c.cs.max.y}};
      return m_->grid(l);
    });
  }
  // The whole window, its events first, as one frame shows it.
  const Tree& window(Point size = {1120, 2000}) {
    return h_.Run(size, [&](const Ctx& c) { return m_->layout(c); });
  }
  static std::vector<const Node*> tiles(const Tree& t) { return t.All("tile"); }
  static const Node* tileOf(const Tree& t, const std::string& name) { return t.Find(name, "tile"); }
  // The nodes of `kind` inside a tile.
  static std::vector<const Node*> inside(const Tree& t, const Node* tile, const std::string& kind) {
    std::vector<const Node*> out;
    for (const Node* n : t.All(kind)) {
      if (tile->rect.Contains(n->rect)) out.push_back(n);
    }
    return out;
  }
  static std::string oneLine(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
  }
  // Saves a picture of w × h for `id` and waits until the store shows it.
  void picture(const std::string& id, int w, int h) {
    viewer::Picture pic;
    pic.W = w;
    pic.H = h;
    pic.Pix.assign(size_t(w) * size_t(h) * 4, 0x80);
    ASSERT_FALSE(store_->Save(id, pic));
    ASSERT_TRUE(store_->Get(id).ok);
  }

  FakeClock clock_;
  std::shared_ptr<PreviewStore> store_;
  ui::testing::Headless h_;
};

TEST_F(SavedComputers, TheTitleCountsTheOtherComputersAndNoneShowTheEmptyCard) {
  // The address book may list this computer for the account's other computers: never shown.
  ASSERT_FALSE(app_->Book()->SavePeer({"This one", app_->ID(), "pw", {}}));
  const Tree& none = window();
  EXPECT_NE(none.Find("No computers yet", "text"), nullptr);
  EXPECT_TRUE(tiles(none).empty());
  for (const Node* n : none.All("text")) EXPECT_FALSE(std::regex_match(n->text, std::regex("[0-9]+ computers?"))) << n->text;

  save("Office");
  EXPECT_NE(window().Find("1 computer", "text"), nullptr);
  save("Home");
  save("Lab");
  const Tree& three = window();
  const Node* count = three.Find("3 computers", "text");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->sp, 13);
  EXPECT_EQ(count->slot, Slot::Muted);
  EXPECT_EQ(three.Find("No computers yet", "text"), nullptr);
  EXPECT_EQ(tiles(three).size(), 3u);
  EXPECT_EQ(tileOf(three, "This one"), nullptr);
}

TEST_F(SavedComputers, TheGridFitsAsManyColumnsAsTheWidthHolds) {
  std::vector<std::string> ids;
  for (int i = 0; i < 7; i++) ids.push_back(save("PC " + std::to_string(i)));
  // One tile's status takes two lines; its tile keeps the height of the others.
  m_->attemptSaved = true;
  m_->attemptID = ids[4];
  m_->attemptErr = "Too many wrong passwords \xE2\x80\x94 that computer is refusing connections for a few minutes.";
  struct Case {
    int width, columns, tileW;
  } cases[] = {{800, 3, 257}, {513, 1, 513}, {514, 2, 250}, {1000, 3, 324}, {1056, 4, 253}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    auto ts = tiles(grid(c.width));
    ASSERT_EQ(ts.size(), 7u);
    std::vector<int> rowTops;
    for (size_t i = 0; i < ts.size(); i++) {
      const Rect& r = ts[i]->rect;
      EXPECT_EQ(r.W(), c.tileW);
      EXPECT_EQ(r.H(), ts[0]->rect.H());
      // In order, cut into rows of n; a short last row starts at the left.
      EXPECT_EQ(r.min.x, int(i % size_t(c.columns)) * (c.tileW + 14));
      if (i % size_t(c.columns) == 0) rowTops.push_back(r.min.y);
      EXPECT_EQ(r.min.y, rowTops.back());
    }
    EXPECT_EQ(rowTops.size(), (7u + size_t(c.columns) - 1) / size_t(c.columns));
    for (size_t r = 1; r < rowTops.size(); r++) EXPECT_EQ(rowTops[r], rowTops[r - 1] + ts[0]->rect.H() + 14);
  }
  // The picture is w × w·9/16: 257 × 144 at 800 pixels.
  const Tree& t = grid(800);
  const Node* pic = nullptr;
  for (const Node* n : t.All("fill")) {
    if (n->role == "picture") pic = n;
  }
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->rect.W(), 257);
  EXPECT_EQ(pic->rect.H(), 144);
  EXPECT_EQ(pic->slot, Slot::Preview);
}

TEST_F(SavedComputers, EachTileShowsItsStatusByPriority) {
  const std::string seen = save("Seen");
  const std::string never = save("Never");
  const std::string other = save("Other");
  picture(seen, 1920, 1080);
  clock_.Advance(5min);

  const Tree& idle = window();
  auto status = [&](const Tree& t, const std::string& name) -> std::pair<std::string, Slot> {
    const Node* tile = tileOf(t, name);
    if (!tile) return {"no tile", Slot::None};
    for (const Node* n : inside(t, tile, "text")) {
      if (n->sp == 12 && n->font.rfind("JetBrains Mono", 0) != 0 && n->text != "No picture yet") {
        return {oneLine(n->text), n->slot};
      }
    }
    return {"", Slot::None};
  };
  EXPECT_EQ(status(idle, "Seen"), std::make_pair(std::string("Last seen 5 minutes ago"), Slot::Muted));
  EXPECT_EQ(status(idle, "Never"), std::make_pair(std::string("Not connected yet"), Slot::Muted));
  // A tile with a picture draws it; one without draws the placeholder.
  EXPECT_EQ(inside(idle, tileOf(idle, "Seen"), "image").size(), 1u);
  EXPECT_NE(idle.Find("No picture yet", "text"), nullptr);
  EXPECT_TRUE(inside(idle, tileOf(idle, "Never"), "image").empty());
  // Its ID in the monospace face.
  const Node* id = idle.Find(identity::FormatID(never), "text");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->font, "JetBrains Mono Normal");
  EXPECT_EQ(id->slot, Slot::Muted);

  // A tile's own attempt runs: "Connecting…" and a Cancel there; every other Connect and every
  // Remove is disabled.
  remote_.answer = FakeRemote::waitsForTheEnd();
  m_->startConnect(seen, "pw", "", true);
  const Tree& running = window();
  EXPECT_EQ(status(running, "Seen"), std::make_pair(std::string("Connecting\xE2\x80\xA6"), Slot::Muted));
  EXPECT_EQ(status(running, "Never").first, "Not connected yet");
  for (const Node* b : inside(running, tileOf(running, "Seen"), "button")) {
    if (b->text == "Cancel") {
      EXPECT_FALSE(b->disabled);
    }
    if (b->text == "Remove") {
      EXPECT_TRUE(b->disabled);
    }
    EXPECT_NE(b->text, "Connect");
  }
  for (const char* name : {"Never", "Other"}) {
    for (const Node* b : inside(running, tileOf(running, name), "button")) EXPECT_TRUE(b->disabled) << name << b->text;
  }
  // The tile's Cancel is the form's: it ends the attempt, which shows nothing.
  m_->cancelBtn.Click();
  window();
  finish();
  EXPECT_EQ(status(window(), "Seen").first, "Last seen 5 minutes ago");

  // A failure stays on its own tile, not in the form, until the next attempt starts.
  remote_.answer = FakeRemote::fails(rendezvous::Reject("bad_password"));
  m_->startConnect(other, "pw", "", true);
  finish();
  const Tree& failed = window();
  EXPECT_EQ(status(failed, "Other"), std::make_pair(std::string("Wrong password."), Slot::Bad));
  int shown = 0;
  for (const Node* n : failed.All("text")) shown += n->text == "Wrong password.";
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(status(failed, "Seen").first, "Last seen 5 minutes ago");
}

TEST_F(SavedComputers, ConnectOrThePictureConnectsWithTheSavedPassword) {
  const std::string id = save("Office", "office-pw");
  remote_.answer = FakeRemote::fails(Error::New("refused"));
  window();
  m_->peers[id].connect.Click();
  window();
  finish();
  m_->peers[id].open.Click();
  window();
  finish();
  auto calls = remote_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.password, "office-pw");
  }
  EXPECT_TRUE(m_->attemptSaved);
  EXPECT_EQ(m_->idEditor.Text(), "");  // the form stays empty

  // A click on a tile while an attempt runs does nothing.
  remote_.answer = FakeRemote::waitsForTheEnd();
  m_->peers[id].open.Click();
  window();
  m_->peers[id].open.Click();
  window();
  m_->cancel();
  finish();
  EXPECT_EQ(remote_.Calls().size(), 3u);
}

TEST_F(SavedComputers, AComputerWithoutAPasswordAsksForItInTheForm) {
  for (int i = 0; i < 6; i++) save("Filler " + std::to_string(i));
  const std::string id = save("Attic", "");
  // The narrow window, scrolled down to the last tile.
  const Point narrow{800, 600};
  window(narrow);
  m_->list.scroll = 1e6f;
  window(narrow);
  ASSERT_GT(m_->list.scroll, 0);
  m_->peers[id].connect.Click();
  window(narrow);
  EXPECT_TRUE(remote_.Calls().empty());
  EXPECT_EQ(m_->idEditor.Text(), identity::FormatID(id));
  EXPECT_EQ(m_->nameEditor.Text(), "Attic");
  EXPECT_FALSE(m_->attemptSaved);
  EXPECT_EQ(m_->attemptErr, "Enter the password for Attic.");
  const Tree& t = window(narrow);
  const Node* asked = t.Find("Enter the password for Attic.", "text");
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->slot, Slot::Bad);
  EXPECT_TRUE(m_->pwField.Focused());
  // The form, the list's second section, is at the top: its card 7 dp below the list's top.
  std::vector<const Node*> cards;
  for (const Node* f : t.All("fill")) {
    if (f->slot == Slot::Card) cards.push_back(f);
  }
  ASSERT_FALSE(cards.empty());
  EXPECT_EQ(cards[0]->rect.min.y, 7);
  EXPECT_TRUE(cards[0]->rect.Contains(asked->rect));
  // The side list (not shown in this arrangement) goes there too when it is next drawn.
  EXPECT_EQ(m_->sideList.scrollToItem, 1);
}

TEST_F(SavedComputers, RemoveTakesTheComputerAndItsPictureAway) {
  const std::string id = save("Old laptop");
  const std::string keep = save("Desk");
  picture(id, 800, 600);
  const std::string file = store_->path(id);
  ASSERT_TRUE(std::filesystem::exists(file));

  // Not while an attempt runs.
  remote_.answer = FakeRemote::waitsForTheEnd();
  m_->startConnect(keep, "pw", "", true);
  window();
  m_->peers[id].remove.Click();
  window();
  EXPECT_TRUE(saved(id).has_value());
  m_->cancel();
  finish();

  m_->peers[id].remove.Click();
  const Tree& after = window();
  EXPECT_FALSE(saved(id).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(store_->Get(id).ok);
  EXPECT_EQ(tileOf(after, "Old laptop"), nullptr);  // gone in the next frame
  EXPECT_NE(tileOf(after, "Desk"), nullptr);
  window();
  EXPECT_EQ(m_->peers.count(id), 0u);  // its row goes with it
}

TEST_F(SavedComputers, RenamingInPlace) {
  const std::string id = save("Office");
  window();
  PeerRow& row = m_->peers[id];
  row.rename.Click();
  const Tree& editing = window();
  EXPECT_TRUE(row.renaming);
  const Node* field = editing.Find("Office", "field");
  ASSERT_NE(field, nullptr);
  EXPECT_NE(editing.Find("Save", "button"), nullptr);
  EXPECT_TRUE(row.nameEd.Focused());

  // Blanks only keep the editor open; Cancel wins over Save in the same frame.
  row.nameEd.SetText("   ");
  row.saveName.Click();
  window();
  EXPECT_TRUE(row.renaming);
  row.nameEd.SetText("Attic");
  row.saveName.Click();
  row.cancelName.Click();
  window();
  EXPECT_FALSE(row.renaming);
  EXPECT_EQ(saved(id)->Name, "Office");

  // Pencil, name, Save; with `full`, the settings file has no room left for a save.
  auto rename = [&](const std::string& name, bool full) -> const Tree& {
    row.rename.Click();
    window();
    row.nameEd.SetText(name);
    row.saveName.Click();
    if (!full) return window();
    config::FileSizeLimit limit(64);
    return window();
  };

  // The same name closes it without saving: were it saved, the save would fail and be logged.
  rename(" Office ", true);
  EXPECT_FALSE(row.renaming);
  EXPECT_FALSE(log_.HasPrefix("saved computers: ")) << log_.Text();

  // A failed rename is logged, not shown.
  rename("Cellar", true);
  EXPECT_TRUE(log_.HasPrefix("saved computers: " + id + " was not renamed: ")) << log_.Text();

  const Tree& renamed = rename("  Study ", false);
  EXPECT_FALSE(row.renaming);
  EXPECT_EQ(saved(id)->Name, "Study");
  EXPECT_NE(tileOf(renamed, "Study"), nullptr);
}

TEST_F(SavedComputers, PicturesAreContainedInTheirBox) {
  struct Case {
    Point pic, box;
    Rect drawn;  // empty: nothing drawn
  } cases[] = {
      {{1920, 1080}, {257, 144}, {{0, 0}, {256, 144}}},  // 256.0 + 0.5 truncates to 256, centred by (257 − 256) / 2 = 0
      {{1000, 1000}, {256, 144}, {{56, 0}, {200, 144}}},  // narrower: centred across
      {{100, 50}, {300, 100}, {{50, 0}, {250, 100}}},     // enlarged as well
      {{400, 300}, {250, 140}, {{31, 0}, {218, 140}}},  // 187 wide: (250 − 187) / 2 = 31
      {{10000, 1}, {100, 100}, {}},                       // under a pixel high: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pic.x) + "x" + std::to_string(c.pic.y));
    auto img = Image::New(c.pic.x, c.pic.y, {});
    const Tree& t = h_.Run({400, 400}, [&](const Ctx& ctx) {
      drawContained(ctx, img, c.pic, c.box);
      return Dims{c.box, 0};
    });
    auto images = t.All("image");
    if (c.drawn.W() == 0) {
      EXPECT_TRUE(images.empty());
      continue;
    }
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]->rect, c.drawn);
  }
}

TEST_F(SavedComputers, ThePlaceholderSitsInTheMiddleOfThePicture) {
  const Tree& t = h_.Run({400, 400}, [&](const Ctx& ctx) { return m_->noPreview(ctx, {257, 144}); });
  const Node* screen = nullptr;
  for (const Node* n : t.All("outline")) {
    if (n->role == "no picture") screen = n;
  }
  ASSERT_NE(screen, nullptr);
  // 54 × 36 dp, (257 − 54) / 2 from the left, 14 dp above the middle.
  EXPECT_EQ(screen->rect, (Rect{{101, 40}, {155, 76}}));
  EXPECT_EQ(screen->slot, Slot::Control);
  EXPECT_EQ(screen->value, 3);
  const Node* text = t.Find("No picture yet", "text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->sp, 12);
  EXPECT_EQ(text->slot, Slot::Muted);
  // Centred in a band 20 dp high, 18 dp below the screen.
  EXPECT_EQ(text->rect.min.x + text->rect.max.x, 257);
  EXPECT_NEAR(text->rect.min.y + text->rect.max.y, 2 * (76 + 18) + 20, 1);
}

}  // namespace
}  // namespace qm::ui
