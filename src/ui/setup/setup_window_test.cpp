// The installer window's record and frames without a display: its start values and forms, the
// choices it hands the installation, what is disabled when, the folder dialog, a failed
// installation, and the done page with its identity, copy buttons and the start afterwards.
#include "ui/setup/setup_window.h"

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <functional>
#include <future>

#include "support/eventually.h"
#include "ui/kit/testing.h"
#include "ui/setup/setup_testing.h"

namespace qm::ui {
namespace {

using testing::FindText;
using testing::Gate;
using testing::Headless;

constexpr const char* kReach = "Keep this computer reachable when signed out (Recommended)";
constexpr const char* kStartMenu = "Add Quillomar to the Start menu";
constexpr const char* kOpenAfter = "Open Quillomar when it has installed";
constexpr const char* kBrowse = "Browse\xE2\x80\xA6";
constexpr const char* kBusy = "Installing\xE2\x80\xA6 approve the Windows prompt if one appears.";
constexpr const char* kRefused = "that folder has other things in it. Choose an empty folder, or a new one";

struct Installer {
  explicit Installer(SetupOps ops) : w(newSetupWindow(std::move(ops))) {}
  // Tall enough that the whole page is in view.
  const Tree& frame() {
    return h.Run({520, 1100}, [&](const Ctx& c) { return setupLayout(*w, c); });
  }
  // A frame after the running installation has ended.
  const Tree& settled() {
    w->wiz.wait();
    return frame();
  }
  Headless h;
  std::unique_ptr<SetupWindow> w;
};

SetupOps freshOps() {
  SetupOps o;
  o.Version = "1.4.0";
  o.Location = "/opt/Quillomar";
  o.StartMenu = true;
  return o;
}

const Node* textStarting(const Tree& t, const std::string& prefix) {
  for (const Node* n : t.All("text")) {
    if (n->text.rfind(prefix, 0) == 0) return n;
  }
  return nullptr;
}

TEST(SetupForms, StartValuesAndTheFormOfEachCase) {
  struct Case {
    const char* name;
    std::string installed;
    bool serviceInstalled;
    bool reachTicked;
    const char* title;
    const char* button;
    const char* subtitle;
    const char* note;
  };
  const Case cases[] = {
      {"nothing installed", "", false, true, "Install Quillomar", "Install", "Install on this computer",
       "Adds a background service that starts with Windows, so you can connect after a restart or from the sign-in "
       "screen. This switches remote access on."},
      {"installed without the service", "1.3.2", false, false, "Update Quillomar", "Update",
       "Update the installed copy",
       "Adds a background service that starts with Windows, so you can connect after a restart or from the sign-in "
       "screen. This switches remote access on."},
      {"installed with the service", "1.3.2", true, true, "Update Quillomar", "Update", "Update the installed copy",
       "The background service is already installed and will be kept. Untick this to remove it."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetupOps o = freshOps();
    o.InstalledVersion = k.installed;
    o.ServiceInstalled = k.serviceInstalled;
    o.StartMenu = false;
    o.Browse = [](const std::string&) { return std::make_pair(std::string(), false); };
    Installer in(o);
    EXPECT_EQ(in.w->withService.value, k.reachTicked);
    EXPECT_FALSE(in.w->startMenu.value);
    EXPECT_TRUE(in.w->openAfter.value);
    const Tree& t = in.frame();
    const Node* title = FindText(t, k.title);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->font, "Inter Tight SemiBold");
    EXPECT_EQ(title->sp, 16);
    EXPECT_NE(FindText(t, k.subtitle), nullptr);
    const Node* note = FindText(t, k.note);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->sp, 13);
    const Node* box = t.Find(kReach, "checkbox");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->role, k.reachTicked ? "checked" : "unchecked");
    EXPECT_EQ(note->rect.min.x, box->rect.min.x + 30);  // indented under its box
    const Node* btn = t.Find(k.button, "button");
    ASSERT_NE(btn, nullptr);
    EXPECT_EQ(btn->role, "primary");
    EXPECT_NE(FindText(t, "INSTALLS TO"), nullptr);
    EXPECT_NE(FindText(t, "Installing asks for administrator approval once. Version 1.4.0."), nullptr);
    if (k.installed.empty()) {
      EXPECT_NE(FindText(t, "Installing puts Quillomar in a permanent place, so it keeps working if this file is moved or "
                       "deleted."),
                nullptr);
      const Node* field = t.Find("/opt/Quillomar", "field");
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->font, "JetBrains Mono Normal");
      EXPECT_NE(t.Find(kBrowse, "button"), nullptr);
    } else {
      EXPECT_NE(FindText(t, "Version 1.3.2 is installed on this computer. This replaces it with version 1.4.0."),
                nullptr);
      // The folder in the monospaced face, not a field, and no dialog to change it.
      const Node* folder = FindText(t, "/opt/Quillomar");
      ASSERT_NE(folder, nullptr);
      EXPECT_EQ(folder->font, "JetBrains Mono Normal");
      EXPECT_EQ(folder->sp, 15);
      EXPECT_TRUE(t.All("field").empty());
      EXPECT_EQ(t.Find(kBrowse, "button"), nullptr);
    }
  }
  // Without Browse there is no "Browse…".
  Installer bare(freshOps());
  EXPECT_EQ(bare.frame().Find(kBrowse, "button"), nullptr);
}

TEST(SetupInstall, HandsTheChoicesAsTheyAreAtTheClick) {
  struct Case {
    const char* name;
    std::string installed;
    std::string typed;
    bool untickReach, tickStartMenu;
    InstallChoices want;
  };
  const Case cases[] = {
      {"fresh, blanks trimmed", "", "  \t/srv/apps/Quillomar \n", false, false, {"/srv/apps/Quillomar", true, false}},
      {"fresh, choices changed", "", "/opt/Q", true, true, {"/opt/Q", false, true}},
      {"update: no folder", "1.0.0", "/elsewhere", false, true, {"", false, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetupOps o = freshOps();
    o.StartMenu = false;
    o.InstalledVersion = k.installed;
    std::optional<InstallChoices> got;
    o.Install = [&](const InstallChoices& c) {
      got = c;
      return Error();
    };
    Installer in(o);
    in.frame();
    in.w->dirEd.SetText(k.typed);
    if (k.untickReach) in.w->withService.click.Click();
    if (k.tickStartMenu) in.w->startMenu.click.Click();
    in.frame();
    in.w->installBtn.Click();
    in.frame();
    in.w->wiz.wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Dir, k.want.Dir);
    EXPECT_EQ(got->Service, k.want.Service);
    EXPECT_EQ(got->StartMenu, k.want.StartMenu);
  }
}

TEST(SetupInstall, BusyDisablesTheFormAndARefusedFolderKeepsTheChoices) {
  SetupOps o = freshOps();
  o.Browse = [](const std::string&) { return std::make_pair(std::string(), false); };
  Gate g;
  int installs = 0;
  o.Install = [&](const InstallChoices&) {
    if (++installs == 1) {
      g.opened.wait();
      return Error::New(kRefused);
    }
    return Error();
  };
  Installer in(o);
  in.frame();
  in.w->dirEd.SetText("/opt/full");
  in.w->startMenu.click.Click();
  in.frame();
  in.w->installBtn.Click();
  const Tree& busy = in.frame();
  for (const char* control : {kReach, kStartMenu, kOpenAfter}) {
    ASSERT_NE(busy.Find(control, "checkbox"), nullptr) << control;
    EXPECT_TRUE(busy.Find(control, "checkbox")->disabled) << control;
  }
  for (const char* b : {"Install", "Cancel", kBrowse}) {
    ASSERT_NE(busy.Find(b, "button"), nullptr) << b;
    EXPECT_TRUE(busy.Find(b, "button")->disabled) << b;
  }
  EXPECT_TRUE(busy.Find("/opt/full", "field")->disabled);
  EXPECT_EQ(FindText(busy, kBusy)->slot, Slot::Muted);
  // Cancel and a second Install do nothing while it runs.
  in.w->cancelBtn.Click();
  in.w->installBtn.Click();
  in.frame();
  EXPECT_FALSE(in.w->wiz.closing());

  g.release();
  const Tree& failed = in.settled();
  const Node* err = FindText(failed, "That folder has other things in it. Choose an empty folder, or a new one.");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->slot, Slot::Bad);
  EXPECT_EQ(FindText(failed, kBusy), nullptr);
  EXPECT_NE(failed.Find("/opt/full", "field"), nullptr);
  EXPECT_FALSE(failed.Find("/opt/full", "field")->disabled);
  EXPECT_EQ(failed.Find(kStartMenu, "checkbox")->role, "unchecked");
  EXPECT_FALSE(failed.Find("Install", "button")->disabled);
  EXPECT_EQ(installs, 1);

  in.w->installBtn.Click();
  in.frame();
  const Tree& done = in.settled();
  EXPECT_EQ(installs, 2);
  EXPECT_NE(FindText(done, "Quillomar is installed"), nullptr);
  EXPECT_NE(FindText(done, "Version 1.4.0."), nullptr);
}

TEST(SetupBrowse, TheDialogRunsApartAndItsFolderComesBack) {
  SetupOps o = freshOps();
  o.Location = "  /opt/Quillomar  ";
  std::promise<std::string> askedWith;
  std::promise<std::pair<std::string, bool>> answer;
  auto answered = answer.get_future().share();
  int calls = 0;
  o.Browse = [&](const std::string& start) {
    if (++calls == 1) askedWith.set_value(start);
    return calls == 1 ? answered.get() : std::make_pair(std::string(), false);
  };
  bool installed = false;
  o.Install = [&](const InstallChoices&) {
    installed = true;
    return Error();
  };
  Installer in(o);
  in.frame();
  in.w->browseBtn.Click();
  const Tree& open = in.frame();
  EXPECT_EQ(askedWith.get_future().get(), "/opt/Quillomar");
  EXPECT_TRUE(in.w->browse.Running());
  EXPECT_TRUE(open.Find(kBrowse, "button")->disabled);
  EXPECT_TRUE(open.Find("Install", "button")->disabled);
  EXPECT_FALSE(open.Find("Cancel", "button")->disabled);
  // A second dialog and an installation wait for this one.
  in.w->browseBtn.Click();
  in.w->installBtn.Click();
  in.frame();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(installed);

  answer.set_value({"/home/ann/Apps/Quillomar", true});
  ASSERT_TRUE(test::Eventually([&] {
    in.frame();
    return !in.w->browse.Running();
  }));
  EXPECT_EQ(in.w->dirEd.Text(), "/home/ann/Apps/Quillomar");
  EXPECT_FALSE(in.frame().Find("Install", "button")->disabled);

  // A dialog that chose nothing leaves the field as it was.
  in.w->browseBtn.Click();
  in.frame();
  ASSERT_TRUE(test::Eventually([&] {
    in.frame();
    return !in.w->browse.Running();
  }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(in.w->dirEd.Text(), "/home/ann/Apps/Quillomar");
}

TEST(SetupBrowse, CancelClosesWhileTheDialogIsOpen) {
  SetupOps o = freshOps();
  Gate g;
  // The dialog's task outlives the window and this test: it holds its own share of the gate.
  o.Browse = [opened = g.opened](const std::string&) {
    opened.wait();
    return std::make_pair(std::string(), false);
  };
  Installer in(o);
  in.frame();
  in.w->browseBtn.Click();
  in.frame();
  ASSERT_TRUE(in.w->browse.Running());
  in.w->cancelBtn.Click();
  in.frame();
  EXPECT_TRUE(in.w->wiz.closing());
  g.release();
}

// "Run without installing" is the one way out that gives the caller another result: it runs
// this copy as it is. Every other way of closing ends start-up. The keyboard reaches them too:
// Enter is Install, Escape is Cancel.
TEST(SetupChoices, RunWithoutInstallingIsTheOnlyWayToGoOn) {
  struct Case {
    const char* name;
    std::function<void(Installer&)> act;
    bool closes;
    SetupChoice choice;
    int installs;
  } cases[] = {
      {"Run without installing", [](Installer& in) { in.w->runBtn.Click(); }, true, kRunUninstalled, 0},
      {"Cancel", [](Installer& in) { in.w->cancelBtn.Click(); }, true, 0, 0},
      {"Escape", [](Installer& in) { in.h.Run({520, 1100}, [&](const Ctx& c) { return setupLayout(*in.w, c); },
                                               testing::KeyPress(GLFW_KEY_ESCAPE)); }, true, 0, 0},
      {"Enter", [](Installer& in) { in.h.Run({520, 1100}, [&](const Ctx& c) { return setupLayout(*in.w, c); },
                                              testing::KeyPress(GLFW_KEY_ENTER)); }, true, 0, 1},  // installed, started, closed
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetupOps o = freshOps();
    int installs = 0;
    o.Install = [&](const InstallChoices&) {
      installs++;
      return Error();
    };
    o.Launch = [] { return Error(); };
    Installer in(o);
    const Tree& t = in.frame();
    const Node* run = t.Find("Run without installing", "button");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->role, "secondary");
    // Beside Install, before Cancel.
    EXPECT_GT(run->rect.min.x, t.Find("Install", "button")->rect.max.x);
    EXPECT_LT(run->rect.max.x, t.Find("Cancel", "button")->rect.min.x);
    k.act(in);
    in.frame();
    in.settled();
    EXPECT_EQ(in.w->wiz.closing(), k.closes);
    EXPECT_EQ(in.w->choice, k.choice);
    EXPECT_EQ(installs, k.installs);
  }
}

TEST(SetupChoices, NothingButCancelWhileTheInstallationRuns) {
  SetupOps o = freshOps();
  Gate g;
  o.Install = [&](const InstallChoices&) {
    g.opened.wait();
    return Error();
  };
  Installer in(o);
  in.frame();
  in.w->installBtn.Click();
  const Tree& busy = in.frame();
  EXPECT_TRUE(busy.Find("Run without installing", "button")->disabled);
  in.w->runBtn.Click();
  in.frame();
  EXPECT_EQ(in.w->choice, 0);
  EXPECT_FALSE(in.w->wiz.closing());
  g.release();
  in.settled();
}

// The done page after an installation whose follow-up learnt this computer's identity.
struct Done : Installer {
  explicit Done(SetupOps o) : Installer(std::move(o)) {
    w->openAfter.click.Click();  // unticked: the page stays
    frame();
    w->installBtn.Click();
    frame();
  }
};

SetupOps identityOps(std::string pw) {
  SetupOps o = freshOps();
  o.Install = [](const InstallChoices&) { return Error(); };
  o.Identity = [pw] { return std::make_tuple(std::string("123 456 789"), pw, true); };
  return o;
}

TEST(SetupDone, IdentityMaskedShownAndCopied) {
  Done d(identityOps("Kx7!mQ2#pL9z"));
  const Tree& t = d.settled();
  EXPECT_NE(FindText(t, "This computer can now be reached even when it is signed out. To connect to it from another "
                   "computer you need its ID and password:"),
            nullptr);
  const Node* dot = nullptr;
  for (const Node* f : t.All("dot")) {
    if (f->slot == Slot::Good) dot = f;
  }
  ASSERT_NE(dot, nullptr);
  EXPECT_EQ(dot->rect.W(), 8);
  const Node* id = FindText(t, "123 456 789");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->font, "JetBrains Mono Normal");
  std::string twelve;
  for (int i = 0; i < 12; i++) twelve += "\xE2\x80\xA2";
  EXPECT_NE(FindText(t, twelve), nullptr);
  EXPECT_EQ(FindText(t, "Kx7!mQ2#pL9z"), nullptr);
  EXPECT_NE(t.Find("Show", "button"), nullptr);
  EXPECT_EQ(t.All("button").size(), 5u);  // Copy, Show, Copy, Open Quillomar, Close

  d.w->showPw.Click();
  const Tree& shown = d.frame();
  EXPECT_NE(FindText(shown, "Kx7!mQ2#pL9z"), nullptr);
  EXPECT_NE(shown.Find("Hide", "button"), nullptr);

  d.w->copyPw.Click();
  d.frame();
  EXPECT_EQ(d.h.frame().TakeClipboardWrite(), "Kx7!mQ2#pL9z");
  // The ID's button still reads Copy, the password's Copied.
  const Tree& copied = d.frame();
  std::vector<std::string> labels;
  for (const Node* b : copied.All("button")) labels.push_back(b->text);
  EXPECT_EQ(labels, (std::vector<std::string>{"Copy", "Hide", "Copied", "Open Quillomar", "Close"}));
  d.w->copyID.Click();
  d.frame();
  EXPECT_EQ(d.h.frame().TakeClipboardWrite(), "123 456 789");
}

TEST(SetupDone, OneBulletPerByteOfThePassword) {
  Done d(identityOps("p\xC3\xA4ss"));  // "päss": four characters, five bytes
  std::string five;
  for (int i = 0; i < 5; i++) five += "\xE2\x80\xA2";
  EXPECT_NE(d.settled().Find(five, "text"), nullptr);
}

TEST(SetupDone, WithoutAnIdentityItPointsToTheStartMenu) {
  for (bool known : {false, true}) {
    SetupOps o = identityOps("x");
    if (!known) o.Identity = nullptr;
    Done d(o);
    const Tree& t = d.settled();
    const bool startMenuText = FindText(t, "You can open it from the Start menu. Remote access to this computer stays off "
                                      "until you switch it on in the app.") != nullptr;
    EXPECT_EQ(startMenuText, !known);
    EXPECT_EQ(FindText(t, "ID") != nullptr, known);
  }
  // Identity known to be unknown: the same text.
  SetupOps o = identityOps("x");
  o.Identity = [] { return std::make_tuple(std::string(), std::string(), false); };
  Done d(o);
  EXPECT_NE(textStarting(d.settled(), "You can open it from the Start menu."), nullptr);
}

TEST(SetupDone, OpenQuillomarStartsTheCopyAndCloses) {
  for (bool fails : {false, true}) {
    SetupOps o = identityOps("x");
    int launches = 0;
    o.Launch = [&] {
      launches++;
      return fails ? Error::New("it did not start") : Error();
    };
    Done d(o);
    d.settled();
    EXPECT_EQ(launches, 0);
    d.w->openBtn.Click();
    d.frame();
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(d.w->wiz.closing());  // its result is not shown
  }
  Done close(identityOps("x"));
  close.settled();
  close.w->closeBtn.Click();
  close.frame();
  EXPECT_TRUE(close.w->wiz.closing());
}

// With "Open Quillomar when it has installed" ticked: started once, and closed when it starts.
TEST(SetupDone, TheStartAfterInstalling) {
  struct Case {
    const char* name;
    bool hasLaunch;
    bool fails;
    bool closes;
  };
  for (const Case& k : {Case{"starts", true, false, true}, Case{"fails", true, true, false},
                        Case{"no launch", false, false, true}}) {
    SCOPED_TRACE(k.name);
    SetupOps o = identityOps("x");
    int launches = 0;
    if (k.hasLaunch) {
      o.Launch = [&] {
        launches++;
        return k.fails ? Error::New("it did not start") : Error();
      };
    }
    Installer in(o);
    in.frame();
    in.w->installBtn.Click();
    in.frame();
    const Tree& t = in.settled();
    in.frame();
    EXPECT_EQ(launches, k.hasLaunch ? 1 : 0);
    EXPECT_EQ(in.w->wiz.closing(), k.closes);
    // A failed start stays on the done page, saying nothing about it.
    if (k.fails) {
      EXPECT_NE(FindText(t, "Quillomar is installed"), nullptr);
      EXPECT_EQ(textStarting(t, "It did not start"), nullptr);
    }
  }
}

}  // namespace
}  // namespace qm::ui
