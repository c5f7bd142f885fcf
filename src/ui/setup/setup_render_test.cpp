// The installer's and the uninstaller's pages for real under Xvfb, drawn by OpenGL and read back,
// in both themes at both densities, at the window's own size and at the smallest it may be: kept
// as PNGs under the build tree (ui-renders/) for a person to look at, with probe pixels and the
// layout tree checked here.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ui/kit/render_testing.h"
#include "ui/setup/setup_testing.h"
#include "ui/setup/setup_window.h"
#include "ui/setup/uninstall_window.h"

namespace qm::ui {
namespace {

using testing::FindText;
using testing::hex;
using testing::kStill;
using testing::near;
using testing::Shot;

class SetupRenders : public testing::RenderSuite {};

// The first settled frame of a window run by `loop` once `act` has been done (after its first
// frame) and `ready` holds, at `dp` (0: the window's own size).
template <class W>
Shot shoot(W& w, const std::function<void(W&, const WizardSeams&)>& loop, Point dp, float scale,
           const std::function<void(W&)>& act, const std::function<bool(W&)>& ready) {
  Shot s;
  WizardSeams seams;
  testing::SetRenderSeams(seams, dp, scale);
  seams.afterFrame = testing::ShotAfter<Wizard>(
      s, act ? std::function<void(Wizard&)>([&](Wizard&) { act(w); }) : nullptr,
      ready ? std::function<bool(Wizard&)>([&](Wizard&) { return ready(w); }) : nullptr, [](Wizard& z) { z.close(); });
  RunToolkit([&] { loop(w, seams); });
  return s;
}

// What the render shows of its palette, probed where the page has no text.
void expectFrame(const Shot& s, const Tree& t, int dp16) {
  const Palette& p = pal();
  EXPECT_TRUE(near(s.at(dp16 / 4, s.size.y / 2), p.Window())) << hex(s.at(dp16 / 4, s.size.y / 2));
  const Node* card = nullptr;
  for (const Node* f : t.All("fill")) {
    if (f->slot == Slot::Card) card = f;
  }
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->rect.min.x, dp16);
  EXPECT_EQ(card->rect.max.x, s.size.x - dp16);
  const int y = std::min(card->rect.min.y + dp16, s.size.y - 2);
  EXPECT_TRUE(near(s.at(card->rect.min.x + dp16 / 4, y), p.Card())) << hex(s.at(card->rect.min.x + dp16 / 4, y));
  ASSERT_NE(t.Find("Quillomar", "text"), nullptr);
  EXPECT_EQ(t.Find("Quillomar", "text")->sp, 22);
  ASSERT_FALSE(t.All("image").empty());  // the brand mark
}

// The page is longer than the window: it scrolls, its bar at the right edge.
void expectScrolls(const Shot& s, const Tree& t, bool longer) {
  const auto bars = t.All("scrollbar");
  EXPECT_EQ(!bars.empty(), longer);
  if (!bars.empty()) {
    EXPECT_GE(bars[0]->rect.max.x, s.size.x - s.size.x / 40);
  }
}

const Node* button(const Tree& t, const std::string& text) { return t.Find(text, "button"); }

void expectButtonColour(const Shot& s, const Tree& t, const std::string& text, Color want) {
  const Node* b = button(t, text);
  ASSERT_NE(b, nullptr) << text;
  const Color got = s.at(b->rect.min.x + 3, b->rect.min.y + b->rect.H() / 2);
  EXPECT_TRUE(near(got, want, 6)) << text << " " << hex(got) << " want " << hex(want);
}

SetupOps installOps(std::shared_future<void> gate, Error outcome) {
  SetupOps o;
  o.Version = "0.2.7";
  o.Location = "/opt/Quillomar";
  o.StartMenu = true;
  o.Browse = [](const std::string&) { return std::make_pair(std::string(), false); };
  o.Install = [gate, outcome](const InstallChoices&) {
    if (gate.valid()) gate.wait();
    return outcome;
  };
  o.Identity = [] { return std::make_tuple(std::string("482 913 775"), std::string("Kx7mQ2pL9zTw"), true); };
  return o;
}

struct Size {
  const char* name;
  Point dp;  // 0: the window's own
};
const Size kSizes[] = {{"default", {0, 0}}, {"min", {400, 360}}};

TEST_P(SetupRenders, InstallerPages) {
  const Palette& p = pal();
  auto loop = std::function<void(SetupWindow&, const WizardSeams&)>(
      [](SetupWindow& w, const WizardSeams& seams) { setupLoop(w, seams); });
  for (const Size& size : kSizes) {
    SCOPED_TRACE(size.name);
    const Point want = size.dp.x ? Point{dp(float(size.dp.x)), dp(float(size.dp.y))} : Point{dp(520), dp(540)};
    const std::string suffix = std::string("-") + size.name;

    {  // The ask page of a fresh installation.
      auto w = newSetupWindow(installOps({}, {}));
      Shot s = shoot<SetupWindow>(*w, loop, size.dp, scale(), nullptr, nullptr);
      ASSERT_FALSE(s.pixels.empty());
      EXPECT_EQ(s.size, want);
      ASSERT_TRUE(WritePNG(name("setup-ask" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      expectScrolls(s, s.tree, size.dp.x != 0);
      ASSERT_NE(FindText(s.tree, "Install Quillomar"), nullptr);
      EXPECT_EQ(FindText(s.tree, "Install Quillomar")->sp, 16);
      const Node* field = s.tree.Find("/opt/Quillomar", "field");
      ASSERT_NE(field, nullptr);
      const Node* browse = button(s.tree, "Browse\xE2\x80\xA6");
      ASSERT_NE(browse, nullptr);
      EXPECT_EQ(browse->rect.min.x, field->rect.max.x + dp(6));
      EXPECT_TRUE(near(s.at(field->rect.max.x - dp(4), field->rect.min.y + field->rect.H() / 2), p.Field(), 6));
      const Node* box = s.tree.Find("Keep this computer reachable when signed out (Recommended)", "checkbox");
      ASSERT_NE(box, nullptr);
      EXPECT_TRUE(near(s.at(box->rect.min.x + box->rect.W() / 4, box->rect.min.y + box->rect.H() / 4), p.Accent(), 8));
      // The way to go on without installing sits in the button row, whole also at the least width.
      const Node* run = button(s.tree, "Run without installing");
      ASSERT_NE(run, nullptr);
      EXPECT_EQ(run->rect.min.x, button(s.tree, "Install")->rect.max.x + dp(6));
      EXPECT_EQ(button(s.tree, "Cancel")->rect.min.x, run->rect.max.x + dp(6));
      if (size.dp.x == 0) {
        expectButtonColour(s, s.tree, "Install", p.Accent());
        expectButtonColour(s, s.tree, "Run without installing", p.Secondary());
        expectButtonColour(s, s.tree, "Cancel", p.Secondary());
        EXPECT_NE(FindText(s.tree, "Installing asks for administrator approval once. Version 0.2.7."), nullptr);
      }
    }
    for (bool overdue : {false, true}) {  // Installing, and then past the window's wait: the form
      // disabled, the busy text, then the word that the step still runs.
      std::promise<void> gate;
      auto w = newSetupWindow(installOps(gate.get_future().share(), {}));
      w->openAfter.value = false;
      if (overdue) w->wiz.stepLimit = std::chrono::nanoseconds(0);
      Shot s = shoot<SetupWindow>(*w, loop, size.dp, scale(), [](SetupWindow& x) { x.installBtn.Click(); },
                                  [overdue](SetupWindow& x) {
                                    return x.wiz.state().first == kStepBusy && x.wiz.overdue() == overdue;
                                  });
      gate.set_value();
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name((overdue ? "setup-still-running" : "setup-busy") + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      const Node* install = button(s.tree, "Install");
      ASSERT_NE(install, nullptr);
      EXPECT_TRUE(install->disabled);
      EXPECT_TRUE(s.tree.Find("/opt/Quillomar", "field")->disabled);
      if (size.dp.x == 0) {
        const std::string said = overdue ? kStillRunning : "Installing\xE2\x80\xA6 approve the Windows prompt if one appears.";
        const Node* status = FindText(s.tree, said);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->slot, Slot::Muted);
        EXPECT_LE(status->rect.max.x, s.size.x - dp(32));
        // The disabled primary button is faded towards the card.
        const Color got = s.at(install->rect.min.x + 3, install->rect.min.y + install->rect.H() / 2);
        EXPECT_FALSE(near(got, p.Accent(), 6)) << hex(got);
      }
    }
    {  // A refused folder: the sentence in Bad below the buttons.
      auto w = newSetupWindow(installOps(
          {}, Error::New("that folder has other things in it. Choose an empty folder, or a new one")));
      w->dirEd.SetText("/srv/full");
      Shot s = shoot<SetupWindow>(*w, loop, size.dp, scale(), [](SetupWindow& x) { x.installBtn.Click(); },
                                  [](SetupWindow& x) { return !x.wiz.state().second.empty(); });
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name("setup-failed" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      if (size.dp.x == 0) {
        const Node* err = FindText(s.tree, "That folder has other things in it. Choose an empty folder, or a new one.");
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->slot, Slot::Bad);
        EXPECT_GT(err->rect.min.y, button(s.tree, "Install")->rect.max.y);
        EXPECT_FALSE(button(s.tree, "Install")->disabled);
      }
    }
    {  // A folder of one's own inside one that others can change: the sentence in Bad, wrapped in
       // the card, and every choice as it was made.
      const std::string refusal =
          "/home/ann/Apps belongs to ann, so others than the administrators could replace what is installed "
          "in it: choose a folder inside one that only the administrators can change";
      SetupOps o = installOps({}, {});
      InstallChoices asked;
      o.Install = [&asked, refusal](const InstallChoices& c) {
        asked = c;
        return Error::New(refusal);
      };
      auto w = newSetupWindow(o);
      w->dirEd.SetText("/home/ann/Apps/Quillomar");
      w->withService.value = false;
      w->startMenu.value = false;
      w->openAfter.value = false;
      Shot s = shoot<SetupWindow>(*w, loop, size.dp, scale(), [](SetupWindow& x) { x.installBtn.Click(); },
                                  [](SetupWindow& x) { return !x.wiz.state().second.empty(); });
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name("setup-unsafe-folder" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      EXPECT_EQ(asked.Dir, "/home/ann/Apps/Quillomar");
      EXPECT_FALSE(asked.Service);
      EXPECT_FALSE(asked.StartMenu);
      const Node* err = FindText(s.tree, refusal + ".");
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->slot, Slot::Bad);
      EXPECT_LE(err->rect.max.x, s.size.x - dp(32));
      EXPECT_NE(s.tree.Find("/home/ann/Apps/Quillomar", "field"), nullptr);
      for (const char* box : {"Keep this computer reachable when signed out (Recommended)",
                              "Add Quillomar to the Start menu", "Open Quillomar when it has installed"}) {
        const Node* b = s.tree.Find(box, "checkbox");
        ASSERT_NE(b, nullptr) << box;
        EXPECT_EQ(b->role, "unchecked") << box;
      }
      EXPECT_FALSE(button(s.tree, "Install")->disabled);
    }
    {  // A folder too long to show: the path in the sentence shortened in the middle.
      std::string deep = "/srv";
      for (int i = 0; i < 30; ++i) deep += "/" + std::string(140, char('a' + i % 26));
      auto w = newSetupWindow(installOps({}, Error::New(deep + " belongs to ann, so others than the administrators could "
                                                               "replace what is installed in it")));
      Shot s = shoot<SetupWindow>(*w, loop, size.dp, scale(), [](SetupWindow& x) { x.installBtn.Click(); },
                                  [](SetupWindow& x) { return !x.wiz.state().second.empty(); });
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name("setup-long-path" + suffix), s.pixels, s.size));
      const std::string shown = deep.substr(0, 28) + "\xE2\x80\xA6" + deep.substr(deep.size() - 28) +
                                " belongs to ann, so others than the administrators could replace what is installed in it.";
      EXPECT_EQ(w->wiz.state().second, shown);
      // In the window's own width the shortened path fits on a line of its own.
      if (size.dp.x == 0) {
        const Node* err = FindText(s.tree, shown);
        ASSERT_NE(err, nullptr) << w->wiz.state().second;
        EXPECT_EQ(err->slot, Slot::Bad);
        EXPECT_LE(err->rect.max.x, s.size.x - dp(32));
        EXPECT_LT(err->rect.H(), dp(13) * 6);  // a few lines, not a page of them
      }
    }
    {  // No administrator prompt at all: the advice, with its command, wraps inside the card.
      const std::string advice =
          "no administrator prompt is available \xE2\x80\x94 install the pkexec package, or run sudo "
          "/home/someone/Downloads/quillomar -install -with-service -start-menu -dir /opt/Quillomar in a terminal";
      auto w = newSetupWindow(installOps({}, Error::New(advice)));
      Shot s = shoot<SetupWindow>(*w, loop, size.dp, scale(), [](SetupWindow& x) { x.installBtn.Click(); },
                                  [](SetupWindow& x) { return !x.wiz.state().second.empty(); });
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name("setup-noprompt" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      std::string shown = "N" + advice.substr(1) + ".";
      const Node* err = FindText(s.tree, shown);
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->slot, Slot::Bad);
      EXPECT_LE(err->rect.max.x, s.size.x - dp(32));
    }
    {  // Done: the green dot, the ID and the masked password, and the two buttons.
      auto w = newSetupWindow(installOps({}, {}));
      w->openAfter.value = false;
      Shot s = shoot<SetupWindow>(*w, loop, size.dp, scale(), [](SetupWindow& x) { x.installBtn.Click(); },
                                  [](SetupWindow& x) { return x.wiz.state().first == kStepDone; });
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name("setup-done" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      const Node* dot = s.tree.All("dot").empty() ? nullptr : s.tree.All("dot")[0];
      ASSERT_NE(dot, nullptr);
      EXPECT_TRUE(near(s.mid(*dot), p.Good(), 10)) << hex(s.mid(*dot));
      const Node* id = FindText(s.tree, "482 913 775");
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id->font, "JetBrains Mono Normal");
      std::string bullets;
      for (int i = 0; i < 12; i++) bullets += "\xE2\x80\xA2";
      ASSERT_NE(FindText(s.tree, bullets), nullptr);
      if (size.dp.x == 0) {
        expectButtonColour(s, s.tree, "Open Quillomar", p.Accent());
        // The copy buttons line up at the right edge of the card's content.
        std::vector<const Node*> copies;
        for (const Node* b : s.tree.All("button")) {
          if (b->text == "Copy") copies.push_back(b);
        }
        ASSERT_EQ(copies.size(), 2u);
        EXPECT_EQ(copies[0]->rect.max.x, copies[1]->rect.max.x);
        EXPECT_EQ(copies[0]->rect.max.x, s.size.x - dp(32));
        EXPECT_NE(FindText(s.tree, "Version 0.2.7."), nullptr);
      }
    }
    {  // The update form: the folder in the monospaced face, no field and no Browse.
      SetupOps o = installOps({}, {});
      o.InstalledVersion = "0.2.6";
      o.ServiceInstalled = true;
      auto w = newSetupWindow(o);
      Shot s = shoot<SetupWindow>(*w, loop, size.dp, scale(), nullptr, nullptr);
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name("setup-update" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      ASSERT_NE(FindText(s.tree, "Update Quillomar"), nullptr);
      EXPECT_NE(FindText(s.tree, "Update the installed copy"), nullptr);
      EXPECT_TRUE(s.tree.All("field").empty());
      EXPECT_EQ(button(s.tree, "Browse\xE2\x80\xA6"), nullptr);
      const Node* folder = FindText(s.tree, "/opt/Quillomar");
      ASSERT_NE(folder, nullptr);
      EXPECT_EQ(folder->font, "JetBrains Mono Normal");
      EXPECT_NE(FindText(s.tree, "The background service is already installed and will be kept. Untick this to remove it."),
                nullptr);
      if (size.dp.x == 0) expectButtonColour(s, s.tree, "Update", p.Accent());
    }
  }
}

TEST_P(SetupRenders, UninstallerPages) {
  const Palette& p = pal();
  auto loop = std::function<void(UninstallWindow&, const WizardSeams&)>(
      [](UninstallWindow& w, const WizardSeams& seams) { uninstallLoop(w, seams); });
  for (const Size& size : kSizes) {
    SCOPED_TRACE(size.name);
    const Point want = size.dp.x ? Point{dp(float(size.dp.x)), dp(float(size.dp.y))} : Point{dp(460), dp(400)};
    const std::string suffix = std::string("-") + size.name;
    UninstallOps installed;
    installed.Installed = true;
    installed.Uninstall = [](bool) { return Error(); };

    {  // Asking, with the box ticked.
      auto w = newUninstallWindow(installed);
      w->removeData.value = true;
      Shot s = shoot<UninstallWindow>(*w, loop, size.dp, scale(), nullptr, nullptr);
      ASSERT_FALSE(s.pixels.empty());
      EXPECT_EQ(s.size, want);
      ASSERT_TRUE(WritePNG(name("uninstall-ask" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      ASSERT_NE(FindText(s.tree, "Remove Quillomar?"), nullptr);
      EXPECT_NE(FindText(s.tree, "Remove from this computer"), nullptr);
      const Node* box = s.tree.Find("Also delete this computer's ID, password and saved computers", "checkbox");
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->role, "checked");
      expectButtonColour(s, s.tree, "Remove", p.BadBack());
      expectButtonColour(s, s.tree, "Cancel", p.Secondary());
      if (size.dp.x == 0) {
        EXPECT_NE(FindText(s.tree, "Removing asks for administrator approval once."), nullptr);
      }
    }
    {  // Removed.
      auto w = newUninstallWindow(installed);
      Shot s = shoot<UninstallWindow>(*w, loop, size.dp, scale(), [](UninstallWindow& x) { x.removeBtn.Click(); },
                                      [](UninstallWindow& x) { return x.wiz.state().first == kStepDone; });
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name("uninstall-done" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      expectScrolls(s, s.tree, false);
      const Node* dot = s.tree.All("dot").empty() ? nullptr : s.tree.All("dot")[0];
      ASSERT_NE(dot, nullptr);
      EXPECT_TRUE(near(s.mid(*dot), p.Good(), 10)) << hex(s.mid(*dot));
      ASSERT_NE(FindText(s.tree, "Quillomar has been removed"), nullptr);
      expectButtonColour(s, s.tree, "Close", p.Accent());
      EXPECT_EQ(button(s.tree, "Close")->rect.min.x, dp(32));
    }
    {  // No prompt could be shown: why, and the command to run instead, wrapped in the card.
      const std::string advice =
          "the administrator prompt could not be shown (no authentication agent runs in this session); run sudo "
          "/opt/Quillomar/quillomar -uninstall -quiet in a terminal instead";
      UninstallOps refused = installed;
      refused.Uninstall = [advice](bool) { return Error::New(advice); };
      auto w = newUninstallWindow(refused);
      Shot s = shoot<UninstallWindow>(*w, loop, size.dp, scale(), [](UninstallWindow& x) { x.removeBtn.Click(); },
                                      [](UninstallWindow& x) { return !x.wiz.state().second.empty(); });
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name("uninstall-noprompt" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      const Node* err = FindText(s.tree, "T" + advice.substr(1) + ".");
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->slot, Slot::Bad);
      EXPECT_LE(err->rect.max.x, s.size.x - dp(32));
      EXPECT_FALSE(button(s.tree, "Remove")->disabled);
    }
    {  // Nothing installed.
      UninstallOps none;
      auto w = newUninstallWindow(none);
      Shot s = shoot<UninstallWindow>(*w, loop, size.dp, scale(), nullptr, nullptr);
      ASSERT_FALSE(s.pixels.empty());
      ASSERT_TRUE(WritePNG(name("uninstall-none" + suffix), s.pixels, s.size));
      expectFrame(s, s.tree, dp(16));
      ASSERT_NE(FindText(s.tree, "Quillomar is not installed"), nullptr);
      EXPECT_EQ(s.tree.All("button").size(), 1u);
      expectButtonColour(s, s.tree, "Close", p.Accent());
    }
  }
}

class SetupWindowClose : public test::XvfbSuite {};

// An installation that hangs in the window's own process (a stand-in that sleeps): past the
// window's wait a second click starts no second installation, and the close control ends the
// window within a second while the first still runs.
TEST_F(SetupWindowClose, AHungStepNeitherKeepsTheWindowNorLetsAnotherStart) {
  using namespace std::chrono_literals;
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SetupOps o = installOps({}, {});
  o.Install = [&started, released](const InstallChoices&) {
    ++started;
    released.wait_for(60s);
    return Error();
  };
  auto w = newSetupWindow(o);
  w->openAfter.value = false;
  w->wiz.stepLimit = 300ms;
  int phase = 0;
  SteadyClock::time_point asked{}, ended{};
  WizardSeams seams;
  seams.afterFrame = [&](Wizard& z, FrameEvent&) {
    if (phase == 0) {
      w->installBtn.Click();
      phase = 1;
    } else if (phase == 1 && z.overdue()) {
      w->installBtn.Click();  // another try, while the first still runs
      phase = 2;
    } else if (phase == 2) {
      EXPECT_TRUE(z.overdue());
      asked = SteadyClock::now();
      z.closeAsked();
      phase = 3;
      return;
    } else {
      return;
    }
    z.redraw();
  };
  RunToolkit([&] {
    setupLoop(*w, seams);
    ended = SteadyClock::now();
  });
  ASSERT_EQ(phase, 3);
  EXPECT_LT(ended - asked, 1s);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(w->wiz.state().first, kStepBusy);  // still running by itself
  release.set_value();
  w.reset();  // the window's record waits for it
  EXPECT_EQ(started.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, SetupRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

}  // namespace
}  // namespace qm::ui
