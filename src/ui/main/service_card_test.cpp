#include "ui/main/service_card.h"

#include <gtest/gtest.h>

#include "base/signal.h"
#include "ui/kit/testing.h"
#include "ui/main/cards_testing.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using testing::CardRig;
using testing::FindText;

const std::string kWaiting = "Waiting for the administrator prompt\xE2\x80\xA6";

// A service whose state the test sets, counting how often it is asked.
struct FakeService {
  std::atomic<bool> installed{false}, running{false}, failQueries{false};
  std::atomic<int> probes{0};
  ServiceOps Ops() {
    ServiceOps o;
    o.Supported = true;
    o.Installed = [this]() -> Result<bool> {
      probes++;
      if (failQueries) return Error::New("the service manager does not answer");
      return installed.load();
    };
    o.Running = [this]() -> Result<bool> {
      if (failQueries) return Error::New("the service manager does not answer");
      return running.load();
    };
    return o;
  }
};

TEST(ServicePoll, NothingIsAskedWithoutSupportOrTheQuery) {
  FakeService svc;
  for (bool supported : {false, true}) {
    auto m = newManager(nullptr, "v");
    m->svc = svc.Ops();
    m->svc.Supported = supported;
    if (supported) m->svc.Installed = nullptr;
    pollService(*m, 1ms);
    EXPECT_EQ(m->work.Running(), 0u) << supported;
  }
  EXPECT_EQ(svc.probes.load(), 0);
}

TEST(ServicePoll, FollowsTheServiceRedrawsOnChangesAndClearsAReachedWantedState) {
  FakeService svc;
  svc.installed = true;
  std::atomic<int> redraws{0};
  auto m = newManager(nullptr, "v");
  m->svc = svc.Ops();
  m->redraw = [&] { redraws++; };
  m->svcWantState = 1;
  pollService(*m, 5ms);
  // The first probe ran before pollService returned.
  ServiceState s = svcState(*m);
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.want, -1);
  EXPECT_GE(svc.probes.load(), 1);

  // Probes that find nothing new ask for no redraw.
  int seen = svc.probes;
  ASSERT_TRUE(test::Eventually([&] { return svc.probes >= seen + 5; }));
  EXPECT_EQ(redraws.load(), 0);

  // A wanted state stays until the service reaches it.
  {
    std::lock_guard<std::mutex> lk(m->svcMu);
    m->svcWantState = 1;
  }
  seen = svc.probes;
  ASSERT_TRUE(test::Eventually([&] { return svc.probes >= seen + 3; }));
  EXPECT_EQ(svcState(*m).want, 1);
  svc.running = true;
  ASSERT_TRUE(test::Eventually([&] { return svcState(*m).running && svcState(*m).want == -1; }));
  EXPECT_GE(redraws.load(), 1);

  // A failing query counts as its boolean: not installed, not running.
  svc.failQueries = true;
  ASSERT_TRUE(test::Eventually([&] { return !svcState(*m).installed && !svcState(*m).running; }));
  // The poll ends with the record (its tasks are joined when it goes).
  m.reset();
  seen = svc.probes;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(svc.probes.load(), seen);
}

TEST(ServiceOperations, RunInTheBackgroundWithTheirBusyTextAndLeaveTheirFailure) {
  auto m = newManager(nullptr, "v");
  std::atomic<int> redraws{0};
  m->redraw = [&] { redraws++; };
  struct Case {
    const char* what;
    Error result;
    const char* msg;
  } cases[] = {
      {"success", Error(), ""},
      {"failure", Error::New("the administrator prompt was declined"), "The administrator prompt was declined."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Signal go;
    redraws = 0;
    applyService(*m, [&] {
      go.Wait();
      return c.result;
    }, "Turning on\xE2\x80\xA6");
    ServiceState s = svcState(*m);
    EXPECT_TRUE(s.busy);
    EXPECT_EQ(s.msg, "Turning on\xE2\x80\xA6");
    EXPECT_EQ(redraws.load(), 1);
    go.Close();
    ASSERT_TRUE(test::Eventually([&] { return !svcState(*m).busy; }));
    EXPECT_EQ(svcState(*m).msg, c.msg);
    EXPECT_TRUE(test::Eventually([&] { return redraws.load() == 2; }));
  }
  // An absent operation fails at once, with its own text.
  applyService(*m, nullptr, kWaiting);
  EXPECT_FALSE(svcState(*m).busy);
  EXPECT_EQ(svcState(*m).msg, "This operation is not available.");
}

TEST(ServiceSection, WhatItShowsForTheModeAndTheService) {
  struct Case {
    bool serviceHosts, installed;
    const char* title;
    bool restart;
    const char* notice;
    UnattendedView::Action action;
  } cases[] = {
      {false, false, "Reach this computer when signed out", false, "", UnattendedView::Install},
      {true, true, "Unattended access", false, "", UnattendedView::Remove},
      {false, true, "Reach this computer when signed out", true,
       "Background service installed. Restart Quillomar to begin using it.", UnattendedView::Install},
      {true, false, "Unattended access", true, "Background service removed. Restart Quillomar to finish.",
       UnattendedView::Remove},
  };
  for (const Case& c : cases) {
    ServiceState s;
    s.installed = c.installed;
    UnattendedView v = unattendedView(c.serviceHosts, s);
    EXPECT_EQ(v.title, c.title);
    EXPECT_EQ(v.restart, c.restart) << c.title;
    EXPECT_EQ(v.notice, c.notice);
    if (!c.restart) {
      EXPECT_EQ(v.action, c.action) << c.title;
    }
  }
  // The message: muted while busy or empty, in Bad when the last operation failed.
  struct Msg {
    bool busy;
    const char* msg;
    Slot slot;
  } msgs[] = {{true, "Waiting for the administrator prompt\xE2\x80\xA6", Slot::Muted},
              {false, "", Slot::Muted},
              {false, "The administrator prompt was declined.", Slot::Bad}};
  for (const Msg& x : msgs) {
    ServiceState s;
    s.busy = x.busy;
    s.msg = x.msg;
    UnattendedView v = unattendedView(false, s);
    EXPECT_EQ(v.message, x.msg);
    EXPECT_EQ(v.messageColor.slot, x.slot) << x.msg;
    EXPECT_EQ(v.disabled, x.busy);
  }
}

// The section driven by clicks at its buttons, as a person makes them.
class Section : public ::testing::Test {
 protected:
  const Tree& frame(Manager& m, std::deque<InputEvent> in = {}) {
    return h_.Run({600, 500}, [&](const Ctx& c) {
      Ctx l = c;
      l.cs = {{c.Dp(480), 0}, {c.Dp(480), c.cs.max.y}};
      return unattended(m, l);
    }, std::move(in));
  }
  const Tree& click(Manager& m, const std::string& text) {
    const Node* b = h_.frame().LastTree().Find(text, "button");
    EXPECT_NE(b, nullptr) << text;
    if (!b) return h_.frame().LastTree();
    frame(m, testing::ClickAt(b->rect));
    return frame(m);
  }
  testing::Headless h_;
};

TEST_F(Section, InstallWaitsForThePromptTakesNoClicksMeanwhileAndShowsAFailure) {
  std::atomic<int> installs{0};
  Signal answer;
  std::atomic<bool> decline{true};
  FakeService svc;
  CardRig rig;
  ASSERT_EQ(rig.error, "");
  Manager& m = *rig.m;
  m.svc = svc.Ops();
  m.svc.Install = [&] {
    installs++;
    answer.Wait();
    return decline ? Error::New("the administrator prompt was declined") : Error();
  };
  struct Release {
    Signal& s;
    ~Release() { s.Close(); }
  } release{answer};
  pollService(m, 5ms);

  const Tree& t = frame(m);
  ASSERT_NE(t.Find("Reach this computer when signed out", "text"), nullptr);
  EXPECT_EQ(t.Find("Reach this computer when signed out", "text")->sp, 16);
  const Node* install = t.Find("Install background service\xE2\x80\xA6", "button");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->role, "primary");
  EXPECT_FALSE(install->disabled);

  const Tree& busy = click(m, "Install background service\xE2\x80\xA6");
  EXPECT_TRUE(test::Eventually([&] { return installs.load() == 1; }));
  EXPECT_TRUE(busy.Find("Install background service\xE2\x80\xA6", "button")->disabled);
  ASSERT_NE(FindText(busy, kWaiting), nullptr);
  EXPECT_EQ(FindText(busy, kWaiting)->slot, Slot::Muted);
  // A click on the disabled button reaches nothing: no second operation is waiting beside the
  // first one (and the poll).
  click(m, "Install background service\xE2\x80\xA6");
  EXPECT_EQ(m.work.Running(), 2u);

  answer.Close();
  ASSERT_TRUE(test::Eventually([&] { return !svcState(m).busy; }));
  const Tree& failed = frame(m);
  const Node* msg = FindText(failed, "The administrator prompt was declined.");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->slot, Slot::Bad);
  EXPECT_FALSE(failed.Find("Install background service\xE2\x80\xA6", "button")->disabled);

  // Clicking again replaces the failure with the busy text; approved, the poll then finds the
  // service and the section asks for a restart (the title stays: the mode is the one at start).
  answer = Signal();
  decline = false;
  const Tree& again = click(m, "Install background service\xE2\x80\xA6");
  EXPECT_TRUE(test::Eventually([&] { return installs.load() == 2; }));
  EXPECT_NE(FindText(again, kWaiting), nullptr);
  EXPECT_EQ(FindText(again, "The administrator prompt was declined."), nullptr);
  answer.Close();
  svc.installed = true;
  ASSERT_TRUE(test::Eventually([&] { return svcState(m).installed && !svcState(m).busy; }));
  const Tree& done = frame(m);
  EXPECT_NE(done.Find("Reach this computer when signed out", "text"), nullptr);
  const Node* notice = FindText(done, "Background service installed. Restart Quillomar to begin using it.");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->slot, Slot::Text);
  ASSERT_EQ(done.All("dot").size(), 1u);
  EXPECT_EQ(done.All("dot")[0]->slot, Slot::Good);
  EXPECT_EQ(done.Find("Install background service\xE2\x80\xA6", "button"), nullptr);
  ASSERT_NE(done.Find("Restart Quillomar", "button"), nullptr);
  EXPECT_EQ(done.Find("Restart Quillomar", "button")->role, "primary");
}

TEST_F(Section, TheServiceModeRemovesAndThenOffersTheRestart) {
  std::atomic<int> removes{0}, relaunches{0};
  FakeService svc;
  svc.installed = true;
  svc.running = true;
  testing::RigOptions o;
  o.machine = true;
  o.serviceManaged = true;
  CardRig rig(o);
  ASSERT_EQ(rig.error, "");
  Manager& m = *rig.m;
  m.svc = svc.Ops();
  m.svc.Uninstall = [&] {
    removes++;
    return Error();
  };
  m.svc.Relaunch = [&] { relaunches++; };
  pollService(m, 5ms);

  const Tree& t = frame(m);
  ASSERT_NE(t.Find("Unattended access", "text"), nullptr);
  ASSERT_NE(FindText(t,
                     "The background service keeps this computer reachable even when no one is signed in. Viewers "
                     "still need this computer's ID and password."),
            nullptr);
  ASSERT_NE(t.Find("Remove background service\xE2\x80\xA6", "button"), nullptr);
  EXPECT_EQ(t.Find("Remove background service\xE2\x80\xA6", "button")->role, "secondary");

  click(m, "Remove background service\xE2\x80\xA6");
  ASSERT_TRUE(test::Eventually([&] { return removes.load() == 1 && !svcState(m).busy; }));
  svc.installed = false;
  ASSERT_TRUE(test::Eventually([&] { return !svcState(m).installed; }));
  const Tree& removed = frame(m);
  EXPECT_NE(removed.Find("Unattended access", "text"), nullptr);
  EXPECT_NE(FindText(removed, "Background service removed. Restart Quillomar to finish."), nullptr);
  click(m, "Restart Quillomar");
  EXPECT_EQ(relaunches.load(), 1);
}

TEST(InstallCard, OffersToInstallThisCopy) {
  auto m = newManager(nullptr, "v");
  int installs = 0;
  m->installApp = [&] { installs++; };
  testing::Headless h;
  auto frame = [&](std::deque<InputEvent> in) {
    return h.Run({400, 300}, [&](const Ctx& c) { return testing::inCard(c, 344, [&](const Ctx& x) { return installCard(*m, x); }); },
                 std::move(in));
  };
  Tree t = frame({});
  ASSERT_NE(t.Find("Install Quillomar", "text"), nullptr);
  EXPECT_EQ(t.Find("Install Quillomar", "text")->font, "Inter Tight SemiBold");
  const Node* text = FindText(t,
                              "You are running Quillomar without installing it. Installing adds it to the Start menu and "
                              "keeps it in a permanent place.");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->slot, Slot::Muted);
  EXPECT_EQ(text->sp, 13);
  const Node* b = t.Find("Install\xE2\x80\xA6", "button");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->role, "secondary");
  frame(testing::ClickAt(b->rect));
  frame({});
  EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace qm::ui
