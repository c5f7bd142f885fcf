#include "ui/main/thiscomputer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/signal.h"
#include "support/mosquitto.h"
#include "ui/kit/testing.h"
#include "ui/main/cards_testing.h"
#include "ui/main/service_card.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using testing::CardRig;
using testing::RigOptions;

const std::string kBullet = "\xE2\x80\xA2";

// Lets a held operation go when the test leaves, also after a failed assertion, so the
// record's tasks can be joined.
struct Release {
  Signal& s;
  ~Release() { s.Close(); }
};

TEST(StatusLine, TheFirstRowThatApplies) {
  struct Case {
    const char* what;
    bool serviceHosts, on;
    int brokers;
    size_t viewers;
    const char* text;
    Slot slot;
  } cases[] = {
      {"service, on", true, true, 0, 0, "On. Reachable even when signed out, using the ID and password below.", Slot::Good},
      {"service, off (brokers and viewers do not count)", true, false, 2, 1,
       "Off. The background service is installed but not accepting connections.", Slot::Muted},
      {"off", false, false, 1, 1, "Remote access is off. Nobody can connect to this computer.", Slot::Muted},
      {"a viewer connected while no broker is", false, true, 0, 1, "Going online\xE2\x80\xA6", Slot::Warn},
      {"a viewer", false, true, 1, 1, "Someone is connected to this computer.", Slot::Link},
      {"online", false, true, 2, 0, "Online. Ready for connections with the ID and password below.", Slot::Good},
  };
  for (const Case& c : cases) {
    Tinted t = statusLine(c.serviceHosts, c.on, c.brokers, c.viewers);
    EXPECT_EQ(t.text, c.text) << c.what;
    EXPECT_EQ(t.color.slot, c.slot) << c.what;
  }
}

TEST(PasswordMask, OneBulletPerByte) {
  EXPECT_EQ(maskPassword(""), "");
  EXPECT_EQ(maskPassword("abc"), kBullet + kBullet + kBullet);
  // "é" takes two bytes in UTF-8, so it shows as two bullets.
  EXPECT_EQ(maskPassword("caf\xC3\xA9"), kBullet + kBullet + kBullet + kBullet + kBullet);
}

TEST(OwnPasswordText, WhiteSpaceAroundItGoes) {
  struct Case {
    const char* what;
    std::string field, kept;
  } cases[] = {
      {"ASCII blanks", " \t abc def \r\n", "abc def"},
      {"no-break and ideographic spaces (pasted)", "\xC2\xA0\xC2\xA0" "correct horse\xE3\x80\x80", "correct horse"},
      {"en, em and narrow no-break spaces", "\xE2\x80\x82\xE2\x80\x83x\xE2\x80\xAF", "x"},
      {"white space inside stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"only white space", "\xC2\xA0 \xE2\x80\xA8", ""},
      {"other characters are kept, also invalid bytes", "\xC2\xA9\xFFpw\xE2\x80\x8B", "\xC2\xA9\xFFpw\xE2\x80\x8B"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimWhiteSpace(c.field), c.kept) << c.what;
}

TEST(SinceLine, LocalHoursAndMinutesAndTheRoute) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_isdst = -1;
  host::SessionInfo s;
  s.Since = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(sinceLine(s), "since 09:05");
  s.Route = "Direct (LAN)";
  EXPECT_EQ(sinceLine(s), "since 09:05 \xC2\xB7 Direct (LAN)");
}

// The card on a per-user settings file, laid out without a display.
class Card : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rig_.error, ""); }

  Manager& m() { return *rig_.m; }
  config::Config& cfg() { return *rig_.app->Cfg; }
  const Tree& frame(std::deque<InputEvent> in = {}) {
    return h_.Run({400, 1400}, [&](const Ctx& c) { return testing::inCard(c, 344, [&](const Ctx& cc) { return thisComputer(m(), cc); }); },
                  std::move(in));
  }
  const Node* text(const std::string& t) { return testing::FindText(h_.frame().LastTree(), t); }
  const Node* button(const std::string& t) { return h_.frame().LastTree().Find(t, "button"); }
  std::string boxRole() {
    const Node* n = h_.frame().LastTree().Find("Let viewers use the mouse and keyboard", "checkbox");
    return n ? n->role : "(none)";
  }

  CardRig rig_;
  testing::Headless h_;
};

TEST_F(Card, ShowsTheIDAndTheMaskedPasswordAndCopiesEither) {
  frame();
  const std::string id = rig_.app->FormattedID(), pw = cfg().Password();
  EXPECT_NE(text(id), nullptr);
  EXPECT_EQ(text(id)->font, "JetBrains Mono Normal");
  EXPECT_EQ(text(id)->sp, 17);
  EXPECT_EQ(text(pw), nullptr);  // hidden
  ASSERT_NE(text(maskPassword(pw)), nullptr);

  m().showPw.Click();
  frame();
  EXPECT_NE(text(pw), nullptr);
  EXPECT_NE(button("Hide"), nullptr);
  m().showPw.Click();
  frame();
  EXPECT_EQ(text(pw), nullptr);

  struct Case {
    Clickable* click;
    std::string copied;
  } cases[] = {{&m().copyID, id}, {&m().copyPw, pw}};
  for (const Case& c : cases) {
    c.click->Click();
    frame();
    EXPECT_EQ(h_.frame().TakeClipboardWrite(), std::optional<std::string>(c.copied));
    int copiedButtons = 0;
    for (const Node* b : h_.frame().LastTree().All("button")) copiedButtons += b->text == "Copied";
    EXPECT_EQ(copiedButtons, 1);  // only the button just used
  }
  // The second copy moved "Copied" to the password's button: the ID's row reads "Copy" again.
  const Node* idRow = text(id);
  const Node* first = nullptr;
  for (const Node* b : h_.frame().LastTree().All("button")) {
    if (b->rect.min.y >= idRow->rect.min.y - 20 && b->rect.max.y <= idRow->rect.max.y + 20) first = b;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "Copy");

  // "Copied" lasts a second and a half from the click.
  const TimePoint clicked = h_.frame().Now();
  auto copiedShown = [&](std::chrono::milliseconds later) {
    h_.SetNow(clicked + later);
    frame();
    return h_.frame().LastTree().Find("Copied", "button") != nullptr;
  };
  EXPECT_TRUE(copiedShown(1499ms));
  EXPECT_FALSE(copiedShown(1500ms));
}

TEST_F(Card, GeneratedPasswordIsStoredAndThenShown) {
  const std::string before = cfg().Password();
  m().newPw.Click();
  frame();
  const std::string after = cfg().Password();
  EXPECT_NE(after, before);
  EXPECT_EQ(after.size(), 12u);
  EXPECT_TRUE(m().pwVisible);
  EXPECT_NE(text(after), nullptr);
  // Stored in the file, not only in memory.
  auto reread = config::LoadScoped(rig_.path, false);
  ASSERT_TRUE(reread.config);
  EXPECT_EQ(reread.config->Password(), after);
}

TEST_F(Card, OwnPasswordIsTrimmedValidatedAndSaved) {
  const std::string before = cfg().Password();
  m().changePw.Click();
  frame();
  EXPECT_TRUE(m().pwEditing);
  ASSERT_NE(h_.frame().LastTree().Find("New password (8 characters or more)", "field"), nullptr);
  EXPECT_EQ(h_.frame().LastTree().Find("New password (8 characters or more)", "field")->font, "JetBrains Mono Normal");

  // Three letters with blanks around them: more than 8 characters in the field, too few once trimmed.
  m().pwEditor.SetText("   abc    ");
  frame();
  m().savePw.Click();
  frame();
  EXPECT_EQ(m().pwError, "Use at least 8 characters.");
  ASSERT_NE(text("Use at least 8 characters."), nullptr);
  EXPECT_EQ(text("Use at least 8 characters.")->slot, Slot::Bad);
  EXPECT_TRUE(m().pwEditing);
  EXPECT_EQ(cfg().Password(), before);

  // No-break spaces pasted around three letters count as white space too.
  m().pwEditor.SetText("\xC2\xA0\xC2\xA0\xC2\xA0" "abc");
  frame();
  m().savePw.Click();
  frame();
  EXPECT_EQ(m().pwError, "Use at least 8 characters.");
  EXPECT_EQ(cfg().Password(), before);

  // Cancel closes the field; its text and message stay until it is opened again, which empties both.
  m().cancelPw.Click();
  frame();
  EXPECT_FALSE(m().pwEditing);
  EXPECT_EQ(m().pwError, "Use at least 8 characters.");
  EXPECT_NE(button("Generate new"), nullptr);
  m().changePw.Click();
  frame();
  EXPECT_EQ(m().pwError, "");
  EXPECT_EQ(m().pwEditor.Text(), "");

  // Enter in the field submits; the password is stored without the blanks and the field closes.
  m().pwEditor.SetText("  correct horse  ");
  frame();
  std::deque<InputEvent> enter;
  InputEvent k{InputEvent::Key};
  k.code = 257;
  k.down = true;
  enter.push_back(k);
  k.down = false;
  enter.push_back(k);
  m().pwEditor.Focus();
  frame();
  frame(enter);
  frame();
  EXPECT_EQ(cfg().Password(), "correct horse");
  EXPECT_FALSE(m().pwEditing);
  EXPECT_EQ(m().pwError, "");
}

TEST_F(Card, InputPermissionOnPerUserSettingsIsSavedAtOnce) {
  const bool before = cfg().AllowInput();
  m().allowCtl.click.Click();
  frame();
  EXPECT_EQ(cfg().AllowInput(), !before);
  EXPECT_EQ(boxRole(), before ? "unchecked" : "checked");
  EXPECT_EQ(settingStatus(m()).text, "");
  EXPECT_FALSE(m().setBusy);
}

TEST_F(Card, RemoteAccessSwitchAndItsFailure) {
  ASSERT_TRUE(cfg().AllowRemote());
  m().allow.click.Click();
  frame();
  EXPECT_FALSE(cfg().AllowRemote());
  ASSERT_NE(text("Remote access is off. Nobody can connect to this computer."), nullptr);

  // The settings can no longer be written: the switch goes back to the stored value.
  const std::string folder = std::filesystem::path(rig_.path).parent_path();
  std::filesystem::remove_all(folder);
  test::WriteFile(folder, "a file where the settings folder was");
  m().allow.click.Click();
  frame();
  EXPECT_FALSE(m().allow.value);
  EXPECT_FALSE(cfg().AllowRemote());
  ASSERT_EQ(m().setMsg.rfind("Remote access was not changed: ", 0), 0u) << m().setMsg;
  EXPECT_EQ(m().setMsg.back(), '.');
  ASSERT_NE(text(m().setMsg), nullptr);
  EXPECT_EQ(text(m().setMsg)->slot, Slot::Bad);
}

TEST_F(Card, ViewersGetARowAndADisconnectButtonEach) {
  ASSERT_TRUE(rig_.Hosting()) << rig_.log.Text();
  ASSERT_TRUE(rig_.Connect("Laptop"));
  ASSERT_TRUE(rig_.Connect("Office PC"));
  frame();
  // Without a broker the status reads "Going online…", viewers or not.
  EXPECT_NE(text("Going online\xE2\x80\xA6"), nullptr);
  ASSERT_NE(text("CONNECTED NOW"), nullptr);
  const Node* laptop = text("Laptop");
  const Node* office = text("Office PC");
  ASSERT_NE(laptop, nullptr);
  ASSERT_NE(office, nullptr);
  EXPECT_LT(laptop->rect.min.y, office->rect.min.y);  // in the order of the session numbers
  EXPECT_EQ(h_.frame().LastTree().All("button").size(), 7u);  // Copy, Show, Copy, two password buttons, two Disconnect
  int since = 0;
  for (const Node* n : h_.frame().LastTree().All("text")) {
    if (std::regex_match(n->text, std::regex("since [0-2][0-9]:[0-5][0-9]"))) {
      since++;
      EXPECT_EQ(n->sp, 12);
      EXPECT_EQ(n->slot, Slot::Muted);
    }
  }
  EXPECT_EQ(since, 2);
  EXPECT_EQ(m().kick.size(), 2u);

  // Disconnecting the first one ends its session; its row and button go in the next frame.
  const uint64_t first = rig_.app->Host->Sessions().at(0).ID;
  m().kick.at(first).Click();
  frame();
  ASSERT_TRUE(test::Eventually([&] { return rig_.app->Host->Sessions().size() == 1; }));
  frame();
  EXPECT_EQ(text("Laptop"), nullptr);
  EXPECT_NE(text("Office PC"), nullptr);
  EXPECT_EQ(m().kick.count(first), 0u);

  // A new viewer gets a new button; when the last ones hang up the list goes.
  ASSERT_TRUE(rig_.Connect("Tablet"));
  frame();
  EXPECT_NE(text("Tablet"), nullptr);
  EXPECT_EQ(m().kick.size(), 2u);
  rig_.Hangup(1);
  rig_.Hangup(2);
  ASSERT_TRUE(test::Eventually([&] { return rig_.app->Host->Sessions().empty(); }));
  frame();
  EXPECT_EQ(text("CONNECTED NOW"), nullptr);
  EXPECT_TRUE(m().kick.empty());
}

TEST(CardOnline, ReadsOnlineThenSomeoneConnectedOnceABrokerIsThere) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  RigOptions o;
  o.broker = broker.TCPURL();
  CardRig rig(o);
  ASSERT_EQ(rig.error, "");
  testing::Headless h;
  auto frame = [&] {
    return h.Run({400, 1400}, [&](const Ctx& c) { return testing::inCard(c, 344, [&](const Ctx& cc) { return thisComputer(*rig.m, cc); }); });
  };
  ASSERT_TRUE(test::Eventually([&] { return rig.app->Bus->Connected() > 0; }));
  ASSERT_TRUE(rig.Hosting());
  Tree t = frame();
  const Node* online = testing::FindText(t, "Online. Ready for connections with the ID and password below.");
  ASSERT_NE(online, nullptr);
  EXPECT_EQ(online->slot, Slot::Good);
  ASSERT_TRUE(rig.Connect("Laptop"));
  EXPECT_NE(testing::FindText(frame(), "Someone is connected to this computer."), nullptr);
}

// The machine-wide settings: saved on a task through the service operations.
TEST(MachineCard, SavesInTheBackgroundAndRestartsTheServiceThatHosts) {
  struct Case {
    const char* what;
    bool serviceHosts;
    const char* saveFails;     // nullptr: the save succeeds
    const char* restartFails;  // nullptr: the restart succeeds
    int restarts;
    const char* message;
    Slot slot;
    bool applied;
  } cases[] = {
      {"this process hosts: no restart", false, nullptr, nullptr, 0, "", Slot::None, true},
      {"the service hosts: restarted", true, nullptr, nullptr, 1, "", Slot::None, true},
      {"the save fails", true, "the administrator prompt was declined", nullptr, 0,
       "The password was not changed: the administrator prompt was declined.", Slot::Bad, false},
      {"the restart fails", true, nullptr, "the background service did not stop in time", 1,
       "Saved, but the background service could not be restarted, so it is still using the old settings (the "
       "background service did not stop in time). Switch remote access off and on again to apply them.",
       Slot::Warn, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the rig: the record's tasks, joined when it goes, may still use them.
    Signal go;
    std::atomic<int> saves{0}, restarts{0};
    RigOptions o;
    o.machine = true;
    o.serviceManaged = c.serviceHosts;
    CardRig rig(o);
    ASSERT_EQ(rig.error, "");
    Manager& m = *rig.m;
    Release release{go};
    ASSERT_TRUE(rig.app->Cfg->Machine());
    m.svc.SaveSettings = [&](const config::Change& ch) {
      saves++;
      go.Wait();
      if (c.saveFails) return Error::New(c.saveFails);
      return rig.app->Cfg->Apply(ch);
    };
    m.svc.Restart = [&] {
      restarts++;
      return c.restartFails ? Error::New(c.restartFails) : Error();
    };
    testing::Headless h;
    auto frame = [&] {
      return h.Run({400, 1400}, [&](const Ctx& cc) { return testing::inCard(cc, 344, [&](const Ctx& x) { return thisComputer(m, x); }); });
    };
    const std::string before = rig.app->Cfg->Password();
    m.newPw.Click();
    const Tree& t = frame();
    EXPECT_TRUE(m.setBusy);
    const Node* saving = testing::FindText(t, "Saving\xE2\x80\xA6 Windows may ask for administrator approval.");
    ASSERT_NE(saving, nullptr);
    EXPECT_EQ(saving->slot, Slot::Muted);
    EXPECT_TRUE(t.Find("Generate new", "button")->disabled);
    EXPECT_TRUE(t.Find("Let viewers use the mouse and keyboard", "checkbox")->disabled);
    // A second click while the save runs does nothing.
    m.newPw.Click();
    frame();
    go.Close();
    ASSERT_TRUE(test::Eventually([&] { return m.setDone.Size() == 1; }));
    EXPECT_EQ(saves.load(), 1);
    m.drain();
    frame();
    EXPECT_FALSE(m.setBusy);
    EXPECT_EQ(restarts.load(), c.restarts);
    EXPECT_EQ(m.setMsg, c.message);
    if (c.slot != Slot::None) {
      EXPECT_EQ(m.setMsgCol.slot, c.slot);
    }
    EXPECT_EQ(rig.app->Cfg->Password() != before, c.applied);
    EXPECT_EQ(m.pwVisible, c.applied);  // the generated password is shown once stored
  }
}

TEST(MachineCard, TheInputBoxChangesOnlyOnceTheSaveIsStored) {
  Signal go;
  RigOptions o;
  o.machine = true;
  CardRig rig(o);
  Release release{go};
  ASSERT_EQ(rig.error, "");
  Manager& m = *rig.m;
  m.svc.SaveSettings = [&](const config::Change& ch) {
    go.Wait();
    return rig.app->Cfg->Apply(ch);
  };
  testing::Headless h;
  auto role = [&] {
    const Tree& t = h.Run({400, 1400}, [&](const Ctx& cc) { return testing::inCard(cc, 344, [&](const Ctx& x) { return thisComputer(m, x); }); });
    return t.Find("Let viewers use the mouse and keyboard", "checkbox")->role;
  };
  const bool before = rig.app->Cfg->AllowInput();
  const std::string was = before ? "checked" : "unchecked", will = before ? "unchecked" : "checked";
  EXPECT_EQ(role(), was);
  m.allowCtl.click.Click();
  EXPECT_EQ(role(), was);  // still the stored value while the save runs
  EXPECT_TRUE(m.setBusy);
  go.Close();
  ASSERT_TRUE(test::Eventually([&] { return m.setDone.Size() == 1; }));
  // The store holds the change once the save returned: the box shows it from the next frame.
  EXPECT_EQ(role(), will);
  EXPECT_EQ(rig.app->Cfg->AllowInput(), !before);
  EXPECT_TRUE(m.setBusy);  // until a frame runs the completion
  m.drain();
  EXPECT_FALSE(m.setBusy);
  EXPECT_EQ(role(), will);
}

// With the background service hosting, the switch follows the service and starts or stops it.
TEST(ServiceCard, TheSwitchFollowsTheServiceAndAsksItToStartOrStop) {
  std::atomic<bool> running{true};
  Signal letStart;
  std::atomic<int> starts{0}, stops{0};
  RigOptions o;
  o.machine = true;
  o.serviceManaged = true;
  o.allowRemote = false;
  CardRig rig(o);
  Release release{letStart};
  ASSERT_EQ(rig.error, "");
  Manager& m = *rig.m;
  m.svc.Supported = true;
  m.svc.Installed = [] { return Result<bool>(true); };
  m.svc.Running = [&] { return Result<bool>(running.load()); };
  m.svc.Stop = [&] {
    stops++;
    return Error();
  };
  m.svc.Start = [&] {
    starts++;
    letStart.Wait();
    return Error::New("the service was created but would not start");
  };
  pollService(m, 10ms);
  testing::Headless h;
  auto frame = [&] {
    return h.Run({400, 1400}, [&](const Ctx& cc) { return testing::inCard(cc, 344, [&](const Ctx& x) { return thisComputer(m, x); }); });
  };
  auto switchRole = [&] { return frame().Find("Allow remote access", "switch")->role; };

  // The stored setting says off, the service runs: the switch shows the service.
  EXPECT_EQ(switchRole(), "on");
  EXPECT_NE(testing::FindText(h.frame().LastTree(), "On. Reachable even when signed out, using the ID and password below."), nullptr);
  // The service stops by itself: the switch follows with nothing pending.
  running = false;
  ASSERT_TRUE(test::Eventually([&] { return !svcState(m).running; }));
  EXPECT_EQ(switchRole(), "off");
  EXPECT_NE(testing::FindText(h.frame().LastTree(), "Off. The background service is installed but not accepting connections."), nullptr);

  // Switched on: the wanted state is pending, the switch keeps the requested position while the
  // start runs and after it failed, until the service runs or the user switches again.
  m.allow.click.Click();
  EXPECT_EQ(switchRole(), "on");
  EXPECT_EQ(svcState(m).want, 1);
  EXPECT_EQ(svcState(m).msg, "Turning on\xE2\x80\xA6");
  EXPECT_TRUE(svcState(m).busy);
  letStart.Close();
  ASSERT_TRUE(test::Eventually([&] { return !svcState(m).busy; }));
  EXPECT_EQ(svcState(m).msg, "The service was created but would not start.");
  EXPECT_EQ(switchRole(), "on");
  EXPECT_EQ(starts.load(), 1);
  // The service comes up after all: the wanted state is reached and cleared.
  running = true;
  ASSERT_TRUE(test::Eventually([&] { return svcState(m).want == -1; }));
  EXPECT_EQ(switchRole(), "on");

  m.allow.click.Click();
  EXPECT_EQ(switchRole(), "off");
  ASSERT_TRUE(test::Eventually([&] { return stops.load() == 1 && !svcState(m).busy; }));
  EXPECT_EQ(svcState(m).want, 0);  // the service still runs: pending
  EXPECT_EQ(switchRole(), "off");
  // Nothing of this mode reads the host: no viewer list.
  EXPECT_EQ(h.frame().LastTree().Find("CONNECTED NOW", "text"), nullptr);
}

}  // namespace
}  // namespace qm::ui
