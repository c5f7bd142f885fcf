// The picker's logic without pixels: what a folder lists, navigation (up, typed paths, folders
// that cannot be read), the selection rules, what OK gives and that cancelling gives nothing;
// then the same through its drawing (headless frames and real presses), and its window under
// Xvfb answering the platform's pickers.
#include "ui/kit/picker.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/syserror.h"
#include "platform/folders.h"
#include "support/process.h"
#include "support/testuser.h"
#include "support/xvfb_suite.h"
#include "ui/kit/testing.h"

namespace qm::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// A folder with some of everything a listing meets.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"Photos", "archive", "Zeta", ".cache", "music"}) fs::create_directories(dir_ / d);
    for (const char* f : {"b.txt", "A.txt", "c.TXT", ".hidden", "Report.pdf", "zebra.png", "music.mp3"}) {
      test::WriteFile(dir_ / f, f);
    }
    fs::create_directory_symlink(dir_ / "Photos", dir_ / "pics");  // a link to a folder is a folder
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");          // a dangling link is nothing
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);           // nor is a pipe
    test::WriteFile(dir_ / "Photos/one.jpg", "1");
    test::WriteFile(dir_ / "Photos/two.jpg", "2");
    test::WriteFile(dir_ / "Photos/three.jpg", "3");
  }
  static Names names(const std::vector<PickerEntry>& es) {
    Names out;
    for (const auto& e : es) out.push_back(e.folder ? e.name + "/" : e.name);
    return out;
  }
  Names shown(const Picker& p) { return names(p.Entries()); }
  int row(const Picker& p, const std::string& name) {
    for (size_t i = 0; i < p.Entries().size(); i++) {
      if (p.Entries()[i].name == name) return int(i);
    }
    ADD_FAILURE() << "no row " << name;
    return -1;
  }
  Names selected(const Picker& p) {
    Names out;
    for (size_t i = 0; i < p.Entries().size(); i++) {
      if (p.Selected(int(i))) out.push_back(p.Entries()[i].name);
    }
    return out;
  }
  static platform::PickerRequest files() {
    platform::PickerRequest r;
    r.title = "Send files to the remote computer";
    r.okLabel = "Send";
    return r;
  }
  static platform::PickerRequest folders() {
    platform::PickerRequest r;
    r.folders = true;
    r.title = "Choose where";
    return r;
  }
  test::TempDir dir_;
  TimePoint t0 = TimePoint(std::chrono::seconds(5000));
};

TEST_F(Listing, ListsFoldersThenFilesByNameIgnoringCaseWithoutHiddenOnes) {
  auto all = listFolder(dir_.path(), false);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(names(*all), (Names{"archive/", "music/", "Photos/", "pics/", "Zeta/", "A.txt", "b.txt", "c.TXT",
                                "music.mp3", "Report.pdf", "zebra.png"}));
  auto only = listFolder(dir_.path(), true);
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(names(*only), (Names{"archive/", "music/", "Photos/", "pics/", "Zeta/"}));

  auto missing = listFolder(dir_ / "nope", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(listFolder(dir_ / "b.txt", false).ok());
}

TEST_F(Listing, OpensAtTheStartFolderAndGoesUpAndIntoFolders) {
  Picker p(files(), dir_ / "Photos");
  EXPECT_EQ(p.Folder(), dir_ / "Photos");
  EXPECT_EQ(p.path.Text(), dir_ / "Photos");
  EXPECT_EQ(shown(p), (Names{"one.jpg", "three.jpg", "two.jpg"}));
  EXPECT_TRUE(p.ErrorText().empty());

  // Up shows the parent with the folder it came from selected (and brought into view).
  p.Up();
  EXPECT_EQ(p.Folder(), dir_.path());
  EXPECT_EQ(selected(p), Names{"Photos"});
  EXPECT_EQ(p.TakeReveal(), row(p, "Photos"));
  EXPECT_EQ(p.TakeReveal(), -1);
  EXPECT_FALSE(p.CanAccept());  // a folder is no file to send

  // Enter on the one selected folder opens it; so does a double click.
  p.Enter();
  EXPECT_EQ(p.Folder(), dir_ / "Photos");
  p.Up();
  p.Press({row(p, "archive")}, t0);
  p.Press({row(p, "archive")}, t0 + 300ms);
  EXPECT_EQ(p.Folder(), dir_ / "archive");
  EXPECT_EQ(shown(p), Names{});

  // The root has no parent.
  Picker top(files(), "/");
  EXPECT_TRUE(top.AtRoot());
  top.Up();
  EXPECT_EQ(top.Folder(), "/");
  EXPECT_FALSE(top.Done());
}

TEST_F(Listing, TypedPathsGoWhereTheySay) {
  struct Case {
    std::string typed;
    std::string folder;    // shown afterwards (relative to the tree; "" for the tree itself)
    Names selection;       // what is selected there
    std::string error;     // the error line ("" for none)
  } cases[] = {
      {"Photos", "Photos", {}, ""},
      {"  Photos/  ", "Photos", {}, ""},
      {dir_ / "Zeta", "Zeta", {}, ""},
      {"Photos/../music", "music", {}, ""},
      {"pics", "pics", {}, ""},
      {"Photos/two.jpg", "Photos", {"two.jpg"}, ""},  // a file: its folder, with it selected
      {"nowhere/x", "", {}, "Could not open " + (dir_ / "nowhere/x") + ": no such file or directory."},
      {"", "", {}, ""},
  };
  for (const Case& c : cases) {
    Picker p(files(), dir_.path());
    p.path.SetText(c.typed);
    p.GoTyped(c.typed);
    const std::string want = c.folder.empty() ? dir_.path() : dir_ / c.folder;
    EXPECT_EQ(p.Folder(), want) << c.typed;
    EXPECT_EQ(selected(p), c.selection) << c.typed;
    EXPECT_EQ(p.ErrorText(), c.error) << c.typed;
    // After a failure the typed text stays to be mended; otherwise the field shows the folder.
    EXPECT_EQ(p.path.Text(), c.error.empty() ? want : c.typed) << c.typed;
  }

  // "~" is the home folder (under the redirecting root here).
  test::TempDir root;
  setenv(platform::kRootVariable, root.path().c_str(), 1);
  const std::string home = pickerDefaultFolder();
  ASSERT_EQ(home, "/");  // no home folder made yet: the root of the file system stands in
  auto u = platform::CurrentUser();
  ASSERT_TRUE(u.ok());
  fs::create_directories(u->home + "/Documents");
  EXPECT_EQ(pickerDefaultFolder(), u->home);
  Picker p(folders(), dir_.path());
  p.GoTyped("~/Documents");
  EXPECT_EQ(p.Folder(), u->home + "/Documents");
  Picker fresh(folders());  // no start folder: the dialog's own default
  EXPECT_EQ(fresh.Folder(), u->home);
  unsetenv(platform::kRootVariable);
}

TEST_F(Listing, AFolderThatCannotBeReadIsSaidInOneLineAndChangesNothing) {
  Picker p(files(), dir_.path());
  p.Press({row(p, "b.txt")}, t0);
  // A folder that went away between the listing and the double click.
  const int archive = row(p, "archive");
  fs::remove(dir_ / "archive");
  p.Activate(archive);
  EXPECT_EQ(p.Folder(), dir_.path());
  EXPECT_EQ(p.ErrorText(), "Could not open " + (dir_ / "archive") + ": no such file or directory.");
  EXPECT_EQ(p.ErrorText().find('\n'), std::string::npos);
  EXPECT_EQ(selected(p), Names{"b.txt"});  // the list as it was
  // The next navigation that works clears the line.
  p.Activate(row(p, "Photos"));
  EXPECT_EQ(p.ErrorText(), "");

  // A start folder that cannot be listed is shown empty, with the reason, and cannot be chosen.
  Picker bad(folders(), dir_ / "b.txt");
  EXPECT_EQ(bad.Folder(), dir_ / "b.txt");
  EXPECT_FALSE(bad.Listed());
  EXPECT_EQ(bad.ErrorText(), "Could not open " + (dir_ / "b.txt") + ": not a directory.");
  EXPECT_TRUE(bad.Entries().empty());
  EXPECT_FALSE(bad.CanAccept());
  bad.Up();
  EXPECT_EQ(bad.Folder(), dir_.path());
  EXPECT_TRUE(bad.CanAccept());
}

TEST_F(Listing, AFolderWithoutReadRightsIsRefusedForAStandardUser) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  test::MakeUserHome(dir_.path(), *user);
  fs::create_directories(dir_ / "locked/inside");
  ASSERT_EQ(chmod((dir_ / "locked").c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string seen = test::AsUser(*user, [&] {
    Picker p(files(), dir_.path());
    const bool opened = p.Open(dir_ / "locked");
    Picker inside(folders(), dir_ / "locked");
    return std::string(opened ? "opened" : "refused") + "|" + p.Folder() + "|" + p.ErrorText() + "|" +
           std::to_string(inside.Entries().size()) + "|" + inside.ErrorText() + "|" +
           std::to_string(inside.Choice().size());
  });
  const std::string why_ = "Could not open " + (dir_ / "locked") + ": permission denied.";
  EXPECT_EQ(seen, "refused|" + dir_.path() + "|" + why_ + "|0|" + why_ + "|0");
}

TEST_F(Listing, SelectionRulesOfTheFilePicker) {
  // Rows: archive/ music/ Photos/ pics/ Zeta/ A.txt b.txt c.TXT music.mp3 Report.pdf zebra.png
  struct Step {
    std::string name;
    bool ctrl, shift;
    Names after;
  };
  const std::vector<Step> steps = {
      {"b.txt", false, false, {"b.txt"}},
      {"Report.pdf", true, false, {"b.txt", "Report.pdf"}},                 // Ctrl adds
      {"A.txt", true, false, {"A.txt", "b.txt", "Report.pdf"}},
      {"b.txt", true, false, {"A.txt", "Report.pdf"}},                      // Ctrl again removes
      {"music.mp3", false, true, {"b.txt", "c.TXT", "music.mp3"}},          // Shift: from the last Ctrl press
      {"zebra.png", false, true, {"b.txt", "c.TXT", "music.mp3", "Report.pdf", "zebra.png"}},  // same anchor
      {"A.txt", true, true, {"A.txt", "b.txt", "c.TXT", "music.mp3", "Report.pdf", "zebra.png"}},  // added
      {"c.TXT", false, false, {"c.TXT"}},                                    // alone: only it
  };
  Picker p(files(), dir_.path());
  TimePoint now = t0;
  for (const Step& s : steps) {
    now += 2s;
    p.Press({row(p, s.name), s.ctrl, s.shift}, now);
    EXPECT_EQ(selected(p), s.after) << s.name;
  }
  // Folders can be in the selection, but OK gives only the files, in the list's order.
  p.Press({row(p, "music"), true, false}, now += 2s);
  p.Press({row(p, "zebra.png"), true, false}, now += 2s);
  p.Press({row(p, "A.txt"), true, false}, now += 2s);
  EXPECT_EQ(p.Choice(), (Names{dir_ / "A.txt", dir_ / "c.TXT", dir_ / "zebra.png"}));
  p.Accept();
  ASSERT_TRUE(p.Done());
  EXPECT_EQ(p.Outcome(), (Names{dir_ / "A.txt", dir_ / "c.TXT", dir_ / "zebra.png"}));
  p.Cancel();  // once decided, it stays decided
  EXPECT_TRUE(p.Outcome().has_value());
}

TEST_F(Listing, DoubleClicksArentCtrlClicksNorSlowOnes) {
  Picker p(files(), dir_ / "Photos");
  p.Press({row(p, "one.jpg")}, t0);
  p.Press({row(p, "one.jpg")}, t0 + 600ms);  // too slow: just a press
  EXPECT_FALSE(p.Done());
  p.Press({row(p, "one.jpg"), true, false}, t0 + 700ms);  // Ctrl: removes it
  EXPECT_FALSE(p.Done());
  EXPECT_EQ(selected(p), Names{});
  p.Press({row(p, "two.jpg")}, t0 + 2s);
  p.Press({row(p, "two.jpg")}, t0 + 2s + 400ms);  // a double click on a file chooses it
  ASSERT_TRUE(p.Done());
  EXPECT_EQ(p.Outcome(), Names{dir_ / "Photos/two.jpg"});
}

TEST_F(Listing, ArrowsAndEnterDriveTheList) {
  Picker p(files(), dir_.path());
  p.Move(1);
  EXPECT_EQ(selected(p), Names{"archive"});
  p.Move(-1);
  EXPECT_EQ(selected(p), Names{"archive"});  // stays at the top
  for (int i = 0; i < 20; i++) p.Move(1);
  EXPECT_EQ(selected(p), Names{"zebra.png"});
  EXPECT_EQ(p.TakeReveal(), int(p.Entries().size()) - 1);
  p.Enter();
  ASSERT_TRUE(p.Done());
  EXPECT_EQ(p.Outcome(), Names{dir_ / "zebra.png"});

  Picker none(files(), dir_.path());
  none.Enter();  // nothing to choose: nothing happens
  EXPECT_FALSE(none.Done());
}

TEST_F(Listing, TheFolderPickerChoosesTheSelectedFolderElseTheShownOne) {
  Picker p(folders(), dir_.path());
  EXPECT_EQ(shown(p), (Names{"archive/", "music/", "Photos/", "pics/", "Zeta/"}));
  EXPECT_EQ(p.Choice(), Names{dir_.path()});
  p.Press({row(p, "music")}, t0);
  p.Press({row(p, "Zeta"), true, false}, t0 + 2s);  // one at a time: Ctrl changes nothing
  EXPECT_EQ(selected(p), Names{"Zeta"});
  p.Press({row(p, "archive"), false, true}, t0 + 4s);
  EXPECT_EQ(selected(p), Names{"archive"});
  EXPECT_EQ(p.Choice(), Names{dir_ / "archive"});
  p.Accept();
  EXPECT_EQ(p.Outcome(), Names{dir_ / "archive"});

  Picker c(folders(), dir_.path());
  c.Cancel();
  ASSERT_TRUE(c.Done());
  EXPECT_FALSE(c.Outcome().has_value());
}

TEST(PickerTexts, TitleAndOkLabelDefaults) {
  platform::PickerRequest files, folders;
  folders.folders = true;
  EXPECT_EQ(pickerTitle(files), "Choose files");
  EXPECT_EQ(pickerOkLabel(files), "Open");
  EXPECT_EQ(pickerTitle(folders), "Choose a folder");
  EXPECT_EQ(pickerOkLabel(folders), "Select folder");
  files.title = "Send files to the remote computer";
  files.okLabel = "Send";
  EXPECT_EQ(pickerTitle(files), "Send files to the remote computer");
  EXPECT_EQ(pickerOkLabel(files), "Send");
}

// Through the drawing: the layout tree, and presses as a person makes them.
class PickerView : public Listing {
 protected:
  const Tree& frame(Picker& p, std::deque<InputEvent> in = {}) {
    return h_.Run({640, 480}, [&](const Ctx& c) { return pickerLayout(p, th_, c); }, std::move(in));
  }
  static std::deque<InputEvent> key(int code, bool down) {
    InputEvent e{InputEvent::Key};
    e.code = code;
    e.down = down;
    return {e};
  }
  static std::deque<InputEvent> clickAt(const Node& n) {
    float x = float(n.rect.min.x + n.rect.max.x) / 2, y = float(n.rect.min.y + n.rect.max.y) / 2;
    InputEvent move{InputEvent::MouseMove, x, y};
    InputEvent down{InputEvent::MouseButton};
    down.down = true;
    InputEvent up{InputEvent::MouseButton};
    return {move, down, up};
  }
  // A row of the last frame by its name.
  const Node& rowNode(const Tree& t, const std::string& name) {
    for (const Node* n : t.All("row")) {
      if (n->text == name) return *n;
    }
    ADD_FAILURE() << "no row " << name;
    static Node none;
    return none;
  }
  testing::Headless h_;
  Theme th_ = newTheme();
};

TEST_F(PickerView, ShowsTheFolderItsEntriesAndTheButtons) {
  Picker p(files(), dir_.path());
  const auto& t = frame(p);
  std::vector<std::string> rows, roles;
  for (const Node* n : t.All("row")) {
    rows.push_back(n->text);
    roles.push_back(n->role);
  }
  EXPECT_EQ(rows, (Names{"archive", "music", "Photos", "pics", "Zeta", "A.txt", "b.txt", "c.TXT", "music.mp3",
                         "Report.pdf", "zebra.png"}));
  EXPECT_EQ(roles[0], "folder");
  EXPECT_EQ(roles[5], "file");
  const auto icons = t.All("icon");
  ASSERT_EQ(icons.size(), rows.size());
  EXPECT_EQ(icons[0]->slot, Slot::Accent);
  EXPECT_EQ(icons[5]->slot, Slot::Muted);
  const Node* field = t.Find(dir_.path(), "field");
  ASSERT_NE(field, nullptr);
  const Node* send = t.Find("Send", "button");
  const Node* cancel = t.Find("Cancel", "button");
  const Node* up = t.Find("Up", "button");
  ASSERT_TRUE(send && cancel && up);
  EXPECT_EQ(send->role, "primary");
  EXPECT_TRUE(send->disabled);  // nothing chosen yet
  EXPECT_EQ(cancel->role, "secondary");
  EXPECT_FALSE(up->disabled);
  // Path row on top, list in between, buttons at the bottom right, 16 dp from the edges.
  EXPECT_EQ(up->rect.min.x, 16);
  EXPECT_EQ(field->rect.min.y, 16);
  EXPECT_LE(std::abs((up->rect.min.y + up->rect.max.y) - (field->rect.min.y + field->rect.max.y)), 1);
  EXPECT_EQ(field->rect.min.x, up->rect.max.x + 8);
  EXPECT_EQ(field->rect.max.x, 640 - 16);
  EXPECT_EQ(send->rect.max, (Point{640 - 16, 480 - 16}));
  EXPECT_EQ(cancel->rect.max.x, send->rect.min.x - 8);
  const Node& first = rowNode(t, "archive");
  EXPECT_GT(first.rect.min.y, field->rect.max.y);
  EXPECT_EQ(first.rect.min.x, 16 + 4);
  EXPECT_EQ(first.rect.max.x, 640 - 16 - 4);
  EXPECT_EQ(t.Find("There are no folders here"), nullptr);

  Picker empty(files(), dir_ / "archive");
  EXPECT_NE(frame(empty).Find("This folder is empty"), nullptr);
}

TEST_F(PickerView, ClicksCtrlClicksAndSendGiveTheChosenFiles) {
  Picker p(files(), dir_.path());
  frame(p);
  // Into Photos by a double click on its row.
  auto twice = clickAt(rowNode(frame(p), "Photos"));
  auto again = twice;
  twice.insert(twice.end(), again.begin(), again.end());
  frame(p, twice);
  ASSERT_EQ(p.Folder(), dir_ / "Photos");
  const auto& t = frame(p);
  ASSERT_NE(t.Find(dir_ / "Photos", "field"), nullptr);

  frame(p, clickAt(rowNode(frame(p), "one.jpg")));
  auto ctrl = key(GLFW_KEY_LEFT_CONTROL, true);
  auto clk = clickAt(rowNode(frame(p), "two.jpg"));
  ctrl.insert(ctrl.end(), clk.begin(), clk.end());
  frame(p, ctrl);
  frame(p, key(GLFW_KEY_LEFT_CONTROL, false));
  EXPECT_EQ(selected(p), (Names{"one.jpg", "two.jpg"}));
  const auto& sel = frame(p);
  EXPECT_EQ(rowNode(sel, "one.jpg").value, 1);
  EXPECT_EQ(rowNode(sel, "three.jpg").value, 0);
  EXPECT_EQ(rowNode(sel, "two.jpg").back, Slot::Selection);
  EXPECT_NE(sel.Find("2 files selected"), nullptr);
  const Node* send = sel.Find("Send", "button");
  ASSERT_NE(send, nullptr);
  EXPECT_FALSE(send->disabled);
  frame(p, clickAt(*send));
  frame(p);
  ASSERT_TRUE(p.Done());
  EXPECT_EQ(p.Outcome(), (Names{dir_ / "Photos/one.jpg", dir_ / "Photos/two.jpg"}));
}

TEST_F(PickerView, EscapeCancelsEvenWhileTypingAndEnterInTheFieldGoesThere) {
  Picker p(folders(), dir_.path());
  const auto& t = frame(p);
  const Node* field = t.Find(dir_.path(), "field");
  ASSERT_NE(field, nullptr);
  frame(p, clickAt(*field));
  ASSERT_TRUE(p.path.Focused());
  p.path.SetText(dir_ / "nowhere");
  frame(p);
  frame(p, key(GLFW_KEY_ENTER, true));
  frame(p, key(GLFW_KEY_ENTER, false));
  EXPECT_EQ(p.Folder(), dir_.path());  // Enter went to the field, not to the list
  const std::string err = "Could not open " + (dir_ / "nowhere") + ": no such file or directory.";
  EXPECT_EQ(p.ErrorText(), err);
  const Node* line = frame(p).Find(err);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->slot, Slot::Bad);
  EXPECT_FALSE(p.Done());
  frame(p, key(GLFW_KEY_ESCAPE, true));
  ASSERT_TRUE(p.Done());
  EXPECT_FALSE(p.Outcome().has_value());
}

// A typed folder submitted with Enter, and "Select folder" clicked at once: the click is not lost
// to the field taking its focus back, and the typed folder is the one chosen. The events arrive
// together; the frames take them apart, so the press lands in the frame after Enter, or (behind
// an arrow key) in the one where the field would take the focus back.
TEST_F(PickerView, EnterThenAQuickClickChoosesTheTypedFolder) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "press with the focus's return" : "press in the frame after Enter");
    Picker p(folders(), dir_.path());
    const auto& t = frame(p);
    const Node* field = t.Find(dir_.path(), "field");
    ASSERT_NE(field, nullptr);
    const Node* ok = t.Find("Select folder", "button");
    ASSERT_NE(ok, nullptr);
    const auto click = clickAt(*ok);
    frame(p, clickAt(*field));
    p.path.SetText(dir_ / "music");
    frame(p);
    std::deque<InputEvent> in;
    for (auto [code, down] : std::vector<std::pair<int, bool>>{{GLFW_KEY_ENTER, true}, {GLFW_KEY_ENTER, false}}) {
      in.push_back(key(code, down).front());
    }
    if (later) {
      in.push_back(key(GLFW_KEY_LEFT, true).front());
      in.push_back(key(GLFW_KEY_LEFT, false).front());
    }
    in.insert(in.end(), click.begin(), click.end());
    frame(p, in);
    frame(p);
    ASSERT_TRUE(p.Done()) << p.Folder();
    EXPECT_EQ(p.Outcome(), (Names{dir_ / "music"}));
  }
}

// The window itself, as the platform's pickers open it.
class PickerWindow : public test::XvfbSuite {
 protected:
  void TearDown() override { platform::SetPickerHandler(nullptr); }
  test::TempDir dir_;
};

TEST_F(PickerWindow, AnswersThePlatformsPickersAndClosingCancels) {
  test::WriteFile(dir_ / "a.txt", "a");
  test::WriteFile(dir_ / "b.txt", "b");
  fs::create_directories(dir_ / "sub/deeper");
  std::vector<std::string> titles;
  std::function<void(Picker&, Window&)> act;
  platform::SetPickerHandler([&](const platform::PickerRequest& r) {
    PickerSeams s;
    s.afterFrame = [&](Picker& p, Window& w, FrameEvent&) {
      if (titles.empty() || titles.back() != p.Request().title + " @ " + p.Folder()) {
        titles.push_back(p.Request().title + " @ " + p.Folder());
      }
      act(p, w);
    };
    s.scale = 1;
    return runPicker(r, s);
  });
  std::vector<std::string> got;
  std::pair<std::string, bool> folder;
  std::vector<std::string> cancelled = {"not run"};
  RunToolkit([&] {
    // The file picker opens at its default folder; the test walks to its own and picks two.
    act = [&](Picker& p, Window& w) {
      if (p.Folder() != dir_.path()) {
        p.GoTyped(dir_.path());
        w.Invalidate();
        return;
      }
      p.Press({1}, TimePoint{});
      p.Press({2, true, false}, TimePoint{});
      p.ok.Click();
      w.Invalidate();
    };
    got = platform::pickFiles("Send files to the remote computer");
    // The folder picker opens at the nearest folder that exists; closing its window cancels.
    act = [&](Picker&, Window& w) { w.Close(); };
    cancelled = platform::pickFiles("Send files to the remote computer");
    act = [&](Picker& p, Window&) { p.Accept(); };
    folder = platform::browseFolder("Choose where", dir_ / "sub/deeper/not/yet");
  });
  EXPECT_EQ(got, (Names{dir_ / "a.txt", dir_ / "b.txt"}));
  EXPECT_TRUE(cancelled.empty());
  EXPECT_EQ(folder, (std::pair<std::string, bool>{dir_ / "sub/deeper", true}));
  ASSERT_GE(titles.size(), 2u);
  EXPECT_EQ(titles.back(), "Choose where @ " + (dir_ / "sub/deeper"));
}

}  // namespace
}  // namespace qm::ui
