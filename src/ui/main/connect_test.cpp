#include <algorithm>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "config/testing.h"
#include "core/app.h"
#include "rendezvous/handshake.h"
#include "rtc/errors.h"
#include "ui/kit/frame.h"
#include "ui/main/main_window_testing.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakeRemote;

class Connecting : public testing::ManagerTest {
 protected:
  // The form laid out alone at `widthDp` (scale 1), as its card gives it that width.
  const Tree& form(int widthDp) {
    return h_.Run({widthDp, 600}, [&](const Ctx& c) {
      Ctx l = c;
      l.cs = {{0, 0}, {c.Dp(float(widthDp)), c.cs.max.y}};
      return m_->connectForm(l);
    });
  }
  // The status text the form shows, with its slot; empty when none.
  std::pair<std::string, Slot> formStatus(int widthDp = 312) {
    const Tree& t = form(widthDp);
    for (const Node* n : t.All("text")) {
      if (n->sp != 13) continue;
      std::string text = n->text;  // as one line again
      std::replace(text.begin(), text.end(), '\n', ' ');
      return {text, n->slot};
    }
    return {"", Slot::None};
  }
  ui::testing::Headless h_;
};

TEST_F(Connecting, WhatCannotStartSaysWhyAndStartsNothing) {
  const std::string own = app_->ID();
  std::string ownTyped = Utf8ToLower(identity::FormatID(own));  // any form of the own ID
  ownTyped = "  " + ownTyped.substr(0, 7) + " " + ownTyped.substr(7) + " ";
  struct Case {
    std::string id, password, text;
  } cases[] = {
      {"ABCDE-FGHJK-U", "pw", "The ID contains characters that are not valid."},
      {"ABCDE-FGHJK", "pw", "The ID should be 20 characters long."},
      {"ABCDE-FGHJK", "", "The ID should be 20 characters long."},  // the ID is checked before the password
      {ownTyped, "", "That is this computer's own ID."},             // before the password, too
      {ownTyped, "pw", "That is this computer's own ID."},
      {identity::FormatID(someID()), "", "Enter the other computer's password."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.password);
    m_->startConnect(c.id, c.password, "", false);
    EXPECT_FALSE(m_->connecting);
    EXPECT_EQ(m_->attemptErr, c.text);
    EXPECT_EQ(formStatus(), std::make_pair(c.text, Slot::Bad));
  }
  EXPECT_TRUE(remote_.Calls().empty());
  m_->startConnect("ABCDE-FGHJK", "pw", "", false);
  EXPECT_EQ(m_->attemptID, "");  // an invalid ID leaves no ID behind
}

TEST_F(Connecting, EveryTypedFormOfAnIDDialsTheSameRawIDWithThePasswordAsTyped) {
  const std::string raw = someID();
  const std::string formatted = identity::FormatID(raw);
  std::string lower = Utf8ToLower(formatted);
  // I and L read as 1, O as 0.
  std::string lookalikes = formatted;
  for (char& ch : lookalikes) {
    if (ch == '1') ch = 'l';
    if (ch == '0') ch = 'O';
  }
  const std::string forms[] = {raw, formatted, " " + lower.substr(0, 3) + "-" + lower.substr(3) + "  ",
                               lower.substr(0, 11) + "\t" + lower.substr(11) + "\n", lookalikes};
  remote_.answer = FakeRemote::fails(Error::New("refused"));
  const TimePoint before = SteadyClock::now();
  for (const std::string& typed : forms) {
    SCOPED_TRACE(typed);
    m_->startConnect(typed, " pass word ", "", false);
    EXPECT_TRUE(m_->connecting);
    EXPECT_EQ(m_->attemptID, raw);
    finish();
  }
  auto calls = remote_.Calls();
  ASSERT_EQ(calls.size(), std::size(forms));
  for (const auto& c : calls) {
    EXPECT_EQ(c.id, raw);
    EXPECT_EQ(c.password, " pass word ");  // not trimmed
    // The attempt's limit is 75 seconds from its start.
    EXPECT_GE(c.deadline, before + 75s);
    EXPECT_LE(c.deadline, SteadyClock::now() + 75s);
  }
}

TEST_F(Connecting, EveryFailureReachesTheFormAsASentence) {
  const Error noRoute = Errorf("%w (timed out)", rtc::ErrNoRoute);
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {rendezvous::Reject("bad_password"), "Wrong password."},
      {rendezvous::Reject("locked"),
       "Too many wrong passwords \xE2\x80\x94 that computer is refusing connections for a few minutes."},
      {rendezvous::Reject("busy"), "That computer already has the maximum number of viewers."},
      {rendezvous::Reject("disabled"), "That computer is not accepting remote connections."},
      {rendezvous::Reject("error"), "That computer could not set up the connection."},
      {rendezvous::ErrNoAnswer,
       "No answer \xE2\x80\x94 check the ID, and that the app is running there with remote access turned on."},
      {rendezvous::ErrStoppedResponding, "That computer stopped responding during the handshake."},
      {core::connectFailure(noRoute, false, false), "Could not establish a direct connection between the two networks."},
      {core::connectFailure(noRoute, false, true),
       "These two networks do not allow a direct connection \xE2\x80\x94 sign in to a free Quillomar account "
       "(Settings, Account) to connect through the Quillomar relay."},
      {core::connectFailure(noRoute, true, true),
       "The connection could not be made, directly or through the Quillomar relay \xE2\x80\x94 check that both "
       "computers are online."},
      // A text from elsewhere that is a sentence already gets no second period.
      {Error::New("the network is down. Try again later."), "The network is down. Try again later."},
  };
  const std::string id = someID();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    remote_.answer = FakeRemote::fails(c.err);
    m_->startConnect(id, "pw", "", false);
    finish();
    EXPECT_FALSE(m_->connecting);
    EXPECT_FALSE(m_->cancel);
    EXPECT_EQ(m_->attemptErr, c.text);
    EXPECT_EQ(formStatus(), std::make_pair(c.text, Slot::Bad));
  }
  // The attempt for a saved computer shows its failure on its tile, not in the form.
  m_->startConnect(id, "pw", "", true);
  finish();
  EXPECT_EQ(m_->attemptErr, cases[std::size(cases) - 1].text);
  EXPECT_EQ(formStatus().first, "");
}

TEST_F(Connecting, TheLimitTimesOutAndCancelShowsNothingAndKeepsTheForm) {
  remote_.answer = FakeRemote::waitsForTheEnd();
  m_->attemptLimit = 100ms;
  m_->startConnect(someID(), "pw", "", false);
  finish();
  EXPECT_EQ(m_->attemptErr, "Timed out trying to connect.");

  m_->attemptLimit = 75s;
  const std::string id = identity::FormatID(someID());
  m_->idEditor.SetText(id);
  m_->pwField.SetText("secret");
  m_->nameEditor.SetText("Study");
  // Enter in the name field starts the attempt like Connect does; a second Enter while it runs
  // does nothing.
  auto window = [&](std::deque<InputEvent> in = {}) -> const Tree& {
    return h_.Run({1120, 760}, [&](const Ctx& c) { return m_->layout(c); }, in);
  };
  InputEvent enter{InputEvent::Key};
  enter.code = 257;
  enter.down = true;
  InputEvent release = enter;
  release.down = false;
  window();
  m_->nameEditor.Focus();
  window();
  ASSERT_TRUE(m_->nameEditor.Focused());
  window({enter, release});
  window();
  ASSERT_TRUE(m_->connecting);
  ASSERT_TRUE(test::Eventually([&] { return remote_.Calls().size() == 2; }));  // the attempt's task dialled
  Tree running = window({enter, release});
  window();
  EXPECT_TRUE(m_->nameEditor.Focused());
  const Node* cancel = running.Find("Cancel", "button");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->role, "secondary");
  EXPECT_EQ(running.Find("Connect", "button"), nullptr);
  EXPECT_EQ(formStatus(), std::make_pair(std::string("Connecting\xE2\x80\xA6"), Slot::Muted));
  m_->connectBtn.Click();  // nor does a click that got through
  m_->connectEvents();
  EXPECT_EQ(remote_.Calls().size(), 2u);

  m_->cancelBtn.Click();
  m_->connectEvents();
  finish();
  EXPECT_FALSE(m_->connecting);
  EXPECT_EQ(m_->attemptErr, "");
  EXPECT_EQ(formStatus().first, "");
  EXPECT_EQ(m_->idEditor.Text(), id);
  EXPECT_EQ(m_->pwField.Text(), "secret");
  EXPECT_EQ(m_->nameEditor.Text(), "Study");
  EXPECT_EQ(remote_.Calls().size(), 2u);
  EXPECT_GE(redraws_.load(), 2);  // each attempt's task asked for a frame when it posted
}

TEST_F(Connecting, ASavedComputersAttemptLeavesTheFormsButtonDisabled) {
  remote_.answer = FakeRemote::waitsForTheEnd();
  m_->startConnect(someID(), "pw", "", true);
  const Node* connect = form(312).Find("Connect", "button");
  ASSERT_NE(connect, nullptr);
  EXPECT_TRUE(connect->disabled);
  EXPECT_EQ(formStatus().first, "");  // its status shows on the tile
  m_->connectBtn.Click();             // not clickable: a click that got through would start nothing
  m_->connectEvents();
  m_->cancel();
  finish();
  EXPECT_EQ(remote_.Calls().size(), 1u);
}

TEST_F(Connecting, ASuccessSavesTheComputerEmptiesTheFormAndOpensItsSessionWindow) {
  const std::string known = save("Home", "old-password");
  struct Case {
    std::string id, typedName, savedName;
  } cases[] = {
      {someID(), "  Office PC \t", "Office PC"},  // the typed name, trimmed
      {someID(), "", ""},                         // no name: its formatted ID
      {known, "", "Home"},                        // already saved: keeps its name
      {known, "Den", "Den"},                      // a typed name renames it
  };
  remote_.answer = remote_.connects();
  size_t windows = 0;
  for (Case& c : cases) {
    if (c.savedName.empty()) c.savedName = identity::FormatID(c.id);
    SCOPED_TRACE(c.savedName);
    m_->idEditor.SetText(identity::FormatID(c.id));
    m_->pwField.SetText("new-password");
    m_->nameEditor.SetText(c.typedName);
    m_->connectBtn.Click();
    m_->connectEvents();
    finish();
    auto p = saved(c.id);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Name, c.savedName);
    EXPECT_EQ(p->Password, "new-password");
    EXPECT_EQ(m_->idEditor.Text(), "");
    EXPECT_EQ(m_->pwField.Text(), "");
    EXPECT_EQ(m_->nameEditor.Text(), "");
    EXPECT_EQ(formStatus().first, "");
    // The session goes, still open, to a window of its own named as the computer is saved.
    auto w = opened(++windows);
    ASSERT_EQ(w.size(), windows);
    EXPECT_EQ(w.back().name, c.savedName);
    EXPECT_EQ(w.back().id, c.id);
    ASSERT_NE(w.back().session, nullptr);
    EXPECT_EQ(w.back().session->HostID, c.id);
    EXPECT_FALSE(remote_.HostEnd()->Done().WaitFor(50ms));
  }
  EXPECT_EQ(app_->Book()->Peers().size(), 3u);
}

TEST_F(Connecting, TheSessionWindowTellsTheHostsNameToItsComputerWhileTheMainWindowLives) {
  remote_.answer = remote_.connects();
  const std::string a = someID(), b = someID();
  for (const std::string& id : {a, b}) {
    m_->startConnect(id, "pw", "", false);
    finish();
  }
  auto w = opened(2);
  ASSERT_EQ(w.size(), 2u);
  // Bound to its own computer: the second window's name goes to b only.
  w[1].learn("den-pc");
  EXPECT_EQ(saved(b)->Name, "den-pc");
  EXPECT_EQ(saved(a)->Name, identity::FormatID(a));
  // A window outliving the main window's record reaches nothing.
  m_.reset();
  w[0].learn("attic-pc");
  EXPECT_EQ(saved(a)->Name, identity::FormatID(a));
}

TEST_F(Connecting, ASaveThatFailsIsSaidAndLogged) {
  remote_.answer = remote_.connects();
  const std::string id = someID();
  m_->startConnect(id, "pw", "", false);
  ASSERT_TRUE(test::Eventually([&] { return m_->results.Size() > 0; }));
  {
    config::FileSizeLimit limit(64);  // the settings file cannot be written while the result is applied
    m_->drain();
  }
  const std::string prefix = "Connected, but this computer could not be added to your saved computers: ";
  EXPECT_EQ(m_->attemptErr.rfind(prefix, 0), 0u) << m_->attemptErr;
  EXPECT_GT(m_->attemptErr.size(), prefix.size() + 1);
  EXPECT_EQ(m_->attemptErr.back(), '.');
  EXPECT_TRUE(log_.HasPrefix("saved computers: " + id + " was not saved: ")) << log_.Text();
  // The session window opens all the same.
  auto w = opened(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].name, identity::FormatID(id));
}

TEST_F(Connecting, AComputerSavedUnderItsIDLearnsTheHostsName) {
  const std::string unnamed = someID();
  ASSERT_FALSE(app_->Book()->SavePeer({identity::FormatID(unnamed), unnamed, "pw1", {}}));
  const std::string named = save("Upstairs", "pw2");
  const int before = redraws_;

  m_->learnName(unnamed, "");  // nothing to learn
  EXPECT_EQ(saved(unnamed)->Name, identity::FormatID(unnamed));
  EXPECT_EQ(redraws_.load(), before);

  m_->learnName(unnamed, "studio-pc");
  EXPECT_EQ(saved(unnamed)->Name, "studio-pc");
  EXPECT_EQ(saved(unnamed)->Password, "pw1");
  EXPECT_EQ(redraws_.load(), before + 1);

  m_->learnName(named, "upstairs-box");  // a name the user gave stays
  EXPECT_EQ(saved(named)->Name, "Upstairs");
  m_->learnName(unnamed, "another-name");  // learnt once: no longer the formatted ID
  EXPECT_EQ(saved(unnamed)->Name, "studio-pc");
}

TEST_F(Connecting, TheCommandLineTargetConnectsToASavedComputerOrFillsTheForm) {
  const std::string office = save("Office", "saved-pw");
  remote_.answer = FakeRemote::fails(Error::New("refused"));
  struct Case {
    std::string target, password;
    std::string dialled, usedPassword;  // empty dialled: no attempt
    bool saved;
    std::string idField;
  } cases[] = {
      {"  oFFice ", "", office, "saved-pw", true, ""},
      {Utf8ToLower(identity::FormatID(office)), "given-pw", office, "given-pw", true, ""},
      {"Nowhere PC", "x", "", "", false, "Nowhere PC"},
  };
  const std::string unsaved = Utf8ToLower(identity::FormatID(someID())) + " ";
  size_t calls = 0;
  auto run = [&](const std::string& target, const std::string& password) {
    m_ = newManager(app_.get(), "test");
    m_->connector = [this](const Context& ctx, const std::string& id, const std::string& pw) {
      return remote_.Connect(ctx, id, pw);
    };
    m_->autoTarget = std::make_shared<AutoConnect>(AutoConnect{target, password});
    m_->autoConnect();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    run(c.target, c.password);
    EXPECT_EQ(m_->attemptSaved, c.saved);
    EXPECT_EQ(m_->idEditor.Text(), c.idField);
    EXPECT_EQ(m_->pwField.Text(), "");
    if (c.dialled.empty()) {
      EXPECT_FALSE(m_->connecting);
      EXPECT_EQ(m_->attemptErr, "The ID should be 20 characters long.");
      continue;
    }
    finish();
    ASSERT_EQ(remote_.Calls().size(), ++calls);
    EXPECT_EQ(remote_.Calls().back().id, c.dialled);
    EXPECT_EQ(remote_.Calls().back().password, c.usedPassword);
  }
  // An ID nobody saved goes into the form exactly as given and is dialled with the given password.
  run(unsaved, "typed-pw");
  EXPECT_EQ(m_->idEditor.Text(), unsaved);
  EXPECT_FALSE(m_->attemptSaved);
  finish();
  EXPECT_EQ(remote_.Calls().back().password, "typed-pw");
  EXPECT_EQ(m_->attemptErr, "Refused.");
}

TEST_F(Connecting, NarrowFormsStackTheirFieldsAndWideOnesShareARow) {
  m_->attemptErr = "Enter the other computer's password.";
  struct Box {
    Rect id, pw, name, button, status;
  };
  auto boxes = [&](int widthDp) {
    const Tree& t = form(widthDp);
    Box b;
    b.id = t.Find("ID of the other computer", "field")->rect;
    b.pw = t.Find("Its password", "field")->rect;
    b.name = t.Find("Name (optional)", "field")->rect;
    b.button = t.Find("Connect", "button")->rect;
    b.status = t.Find(m_->attemptErr, "text")->rect;
    return b;
  };
  Box narrow = boxes(639);
  EXPECT_EQ(narrow.id.W(), 639);
  EXPECT_EQ(narrow.pw.min.y, narrow.id.max.y + 8);
  EXPECT_EQ(narrow.name.min.y, narrow.pw.max.y + 8);
  EXPECT_EQ(narrow.button.min.y, narrow.name.max.y + 12);
  // The status sits beside the button, 12 dp after it.
  EXPECT_EQ(narrow.status.min.x, narrow.button.max.x + 12);
  EXPECT_LT(narrow.status.min.y, narrow.button.max.y);

  Box wide = boxes(640);
  EXPECT_EQ(wide.pw.min.y, wide.id.min.y);
  EXPECT_EQ(wide.name.min.y, wide.id.min.y);
  EXPECT_EQ(wide.pw.min.x, wide.id.max.x + 8);
  EXPECT_EQ(wide.name.min.x, wide.pw.max.x + 8);
  EXPECT_EQ(wide.button.min.x, wide.name.max.x + 10);
  EXPECT_EQ(wide.button.max.x, 640);
  EXPECT_NEAR(double(wide.id.W()) / wide.pw.W(), 1.5, 0.02);  // weights 3 : 2 : 2
  EXPECT_NEAR(wide.pw.W(), wide.name.W(), 1);
  // The status goes below the row, 10 dp under it.
  EXPECT_EQ(wide.status.min.y, std::max(wide.id.max.y, wide.button.max.y) + 10);
  EXPECT_EQ(wide.status.min.x, 0);
}

}  // namespace
}  // namespace qm::ui
