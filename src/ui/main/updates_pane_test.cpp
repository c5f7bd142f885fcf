#include "ui/main/updates_pane.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "config/paths.h"
#include "core/app.h"
#include "platform/folders.h"
#include "release/publish.h"
#include "support/eventually.h"
#include "support/fake_web.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "ui/kit/testing.h"
#include "ui/main/main_window.h"
#include "ui/main/settings_panel.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNote =
    "Updating asks for administrator approval once and restarts Quillomar. A session with this computer drops for a "
    "few seconds and can be reconnected.";

// The main window's record over an App of this test's own whose web site is a local one that
// announces releases signed with a key of the suite's own.
class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new test::FakeWebSite();
    key_ = new release::KeyPair(*release::NewKeyPair());
  }
  static void TearDownTestSuite() {
    delete site_;
    delete key_;
  }
  void SetUp() override {
    ASSERT_TRUE(site_->ok());
    setenv(platform::kRootVariable, root_.path().c_str(), 1);
    site_->ClearFaults();
    site_->ClearRequests();
    site_->Remove("/releases/latest.json");
  }
  void TearDown() override {
    m_.reset();
    if (app_) app_->Close();
    unsetenv(platform::kRootVariable);
    SetDark(false);
  }

  // Announces `version` (an installer nobody downloads here).
  void publish(const std::string& version) {
    const std::string file = root_ / ("Quillomar-" + version);
    test::WriteFile(file, "an installer");
    auto m = release::ManifestFor(file, version, WallTime(std::chrono::seconds(1760000000)), "notes");
    ASSERT_TRUE(m.ok());
    site_->Put("/releases/latest.json", *release::SignNotice(key_->Seed, *m));
  }
  // The App (with the site and its key, or without any) and its window record.
  void make(bool site = true) {
    auto path = config::DefaultPath();
    ASSERT_TRUE(path.ok());
    ASSERT_EQ(test::WriteLocalSettings(*path, "tcp://127.0.0.1:1"), "");
    core::AppOptions o;
    o.Path = *path;
    o.Version = "1.2.3";
    o.Logf = log_.logf();
    if (site) o.Web = core::AppOptions::WebSite{site_->URL(), site_->CAFile(), key_->Public};
    auto app = core::App::NewWithOptions(o);
    ASSERT_TRUE(app.ok()) << app.error().Message();
    app_ = std::move(*app);
    m_ = newManager(app_.get(), "1.2.3");
    m_->relay->to = [] {};
    m_->openURL = [this](const std::string& url) { opened_.push_back(url); };
  }
  // Runs the completions of the window's background calls once one has come.
  void finish() {
    ASSERT_TRUE(test::Eventually([&] { return m_->acct.done.Size() > 0; }, 40s)) << "no completion came";
    m_->drain();
  }
  // A check run to its end.
  void checked() {
    checkUpdate(*m_);
    finish();
    ASSERT_FALSE(m_->upd.busy);
  }
  const Tree& window(float scale = 1, std::deque<InputEvent> input = {}) {
    if (!h_ || scale != scale_) {
      h_ = std::make_unique<testing::Headless>(scale);
      scale_ = scale;
    }
    const Point size{int(std::lround(1120 * scale)), int(std::lround(900 * scale))};
    h_->Run(size, [&](const Ctx& c) { return m_->layout(c); }, std::move(input));
    return h_->Run(size, [&](const Ctx& c) { return m_->layout(c); });
  }
  const Tree& panel() {
    m_->settingsOpen = true;
    return window();
  }
  const Tree& tree() const { return h_->frame().LastTree(); }
  // The text node that reads `t` once its wrapping is undone.
  const Node* text(const std::string& t) const {
    for (const Node* n : tree().All("text")) {
      std::string x = n->text;
      std::replace(x.begin(), x.end(), '\n', ' ');
      if (x == t) return n;
    }
    return nullptr;
  }
  const Node* button(const std::string& t) const { return tree().Find(t, "button"); }
  bool click(const std::string& label) {
    const Node* n = button(label);
    if (!n) return false;
    const float x = float(n->rect.min.x + n->rect.max.x) / 2, y = float(n->rect.min.y + n->rect.max.y) / 2;
    InputEvent move{InputEvent::MouseMove, x, y};
    InputEvent down{InputEvent::MouseButton};
    down.down = true;
    InputEvent up{InputEvent::MouseButton};
    window(1, {move, down, up});
    return true;
  }
  // The texts of the About section: everything below its title, in drawing order.
  std::vector<std::string> aboutTexts() const {
    std::vector<std::string> out;
    bool in = false;
    for (const Node& n : tree().Nodes()) {
      if (n.kind == "text" && n.text == "About") in = true;
      if (!in || (n.kind != "text" && n.kind != "button")) continue;
      std::string t = n.text;  // a wrapped text as one line
      std::replace(t.begin(), t.end(), '\n', ' ');
      out.push_back(n.kind + ":" + t);
    }
    return out;
  }
  // The dot drawn over the gear, if any.
  const Node* markDot() const {
    const Node* g = tree().Find("gear", "icon");
    if (!g) return nullptr;
    for (const Node* d : tree().All("dot")) {
      if (d->rect.min.x > g->rect.min.x && d->rect.max.y < g->rect.max.y) return d;
    }
    return nullptr;
  }

  static test::FakeWebSite* site_;
  static release::KeyPair* key_;
  test::TempDir root_;
  test::LogLines log_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<Manager> m_;
  std::unique_ptr<testing::Headless> h_;
  float scale_ = 1;
  std::vector<std::string> opened_;
};

test::FakeWebSite* Updates::site_ = nullptr;
release::KeyPair* Updates::key_ = nullptr;

TEST(UpdateLine, ByPriority) {
  const Palette& p = pal();
  core::UpdateStatus none, upToDate, newer, failed, failedAfterGood;
  upToDate.Possible = newer.Possible = failed.Possible = failedAfterGood.Possible = true;
  upToDate.Checked = newer.Checked = failedAfterGood.Checked = WallTime(std::chrono::seconds(1));
  upToDate.Latest = "1.2.3";
  newer.Latest = "1.3.0";
  newer.Newer = true;
  failed.Err = failedAfterGood.Err = "release: no answer";
  struct Case {
    bool checking;
    core::UpdateStatus s;
    std::string text;
    Slot slot;
  } cases[] = {
      {true, newer, "Checking\xE2\x80\xA6", Slot::Muted},
      {false, newer, "Quillomar 1.3.0 is available", Slot::Link},
      {false, upToDate, "Up to date", Slot::Good},
      {false, failedAfterGood, "", Slot::Muted},
      {false, failed, "", Slot::Muted},
      {false, none, "", Slot::Muted},
  };
  for (const Case& c : cases) {
    Tinted t = updateLine(c.checking, c.s);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.color.slot, c.slot) << c.text;
  }
  (void)p;
}

TEST_F(Updates, TheCheckAtStartPutsTheDotOnTheGearBeforeThePanelOpens) {
  publish("1.3.0");
  make();
  window();
  EXPECT_EQ(markDot(), nullptr);  // nothing known yet
  checked();
  for (float scale : {1.0f, 1.5f}) {
    window(scale);
    const Node* g = tree().Find("gear", "icon");
    const Node* d = markDot();
    ASSERT_NE(g, nullptr);
    ASSERT_NE(d, nullptr) << tree().JSON();
    const int dp2 = int(std::lround(2 * scale)), dp8 = int(std::lround(8 * scale));
    EXPECT_EQ(d->slot, Slot::Accent);
    EXPECT_EQ(d->rect.min.x, g->rect.min.x + g->rect.W() + dp2 - dp8);
    EXPECT_EQ(d->rect.min.y, g->rect.min.y - dp2);
    EXPECT_EQ(d->rect.W(), dp8);
  }
  EXPECT_EQ(site_->Count("/releases/latest.json"), 1);
}

TEST_F(Updates, NoDotWhenThisIsTheNewestAndUpToDateBesideTheVersion) {
  publish("1.2.3");
  make();
  checked();
  panel();
  EXPECT_EQ(markDot(), nullptr);
  const Node* state = text("Up to date");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->slot, Slot::Good);
  const Node* version = text("Quillomar 1.2.3");
  ASSERT_NE(version, nullptr);
  // On one line with it (the smaller text no higher, no lower), the state at the right end.
  EXPECT_GE(state->rect.min.y, version->rect.min.y);
  EXPECT_LE(state->rect.max.y, version->rect.max.y);
  EXPECT_GT(state->rect.min.x, version->rect.max.x);
  EXPECT_EQ(aboutTexts(), (std::vector<std::string>{"text:About", "text:Quillomar 1.2.3", "text:Up to date",
                                                     "button:Check for updates"}));
}

TEST_F(Updates, WhileACheckRunsItSaysSoAndTheButtonsWait) {
  publish("1.3.0");
  make();
  checked();  // a newer one is known
  site_->SetFault("/releases/latest.json", {.stallAfter = 0});
  checkUpdate(*m_);
  checkUpdate(*m_);  // one at a time
  panel();
  const Node* state = text("Checking\xE2\x80\xA6");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->slot, Slot::Muted);
  for (const char* b : {"Update now", "Download from the website", "Check for updates"}) {
    if (const Node* n = button(b)) {
      EXPECT_TRUE(n->disabled) << b;
    }
  }
  ASSERT_NE(button("Check for updates"), nullptr);
  site_->Release();
  site_->ClearFaults();
  finish();
  panel();
  EXPECT_EQ(text("Checking\xE2\x80\xA6"), nullptr);
  EXPECT_FALSE(button("Check for updates")->disabled);
  EXPECT_EQ(site_->Count("/releases/latest.json"), 2);
}

TEST_F(Updates, WhatANewerVersionOffersDependsOnWhetherThisCopyCanUpdateItself) {
  publish("1.3.0");
  make();
  checked();
  // Not the installed copy: the download page, no approval note.
  panel();
  EXPECT_EQ(aboutTexts(), (std::vector<std::string>{"text:About", "text:Quillomar 1.2.3",
                                                     "text:Quillomar 1.3.0 is available",
                                                     "button:Download from the website", "button:Check for updates"}));
  EXPECT_EQ(text("Quillomar 1.3.0 is available")->slot, Slot::Link);
  ASSERT_TRUE(click("Download from the website"));
  EXPECT_EQ(opened_, (std::vector<std::string>{site_->URL() + "/download"}));
  // The installed copy: Update now, with the note.
  m_->upd.run = [](const Context&, std::function<void(const std::string&)>) { return Error(); };
  panel();
  EXPECT_EQ(aboutTexts(), (std::vector<std::string>{"text:About", "text:Quillomar 1.2.3",
                                                     "text:Quillomar 1.3.0 is available", "text:" + std::string(kNote),
                                                     "button:Update now", "button:Check for updates"}));
  ASSERT_NE(text(kNote), nullptr);
  EXPECT_EQ(text(kNote)->slot, Slot::Muted);
  // Check for updates asks the site again.
  ASSERT_TRUE(click("Check for updates"));
  EXPECT_TRUE(m_->upd.busy);
  finish();
  EXPECT_EQ(site_->Count("/releases/latest.json"), 2);
}

TEST_F(Updates, AFailedCheckShowsItsTextAsASentenceAndNoStateBesideTheVersion) {
  make();
  struct Case {
    std::string body;  // what the site serves as the notice
    std::string shown;
  } cases[] = {
      {"not a notice", "Release: the release notice is not valid."},
  };
  for (const Case& c : cases) {
    site_->Put("/releases/latest.json", c.body);
    checked();
    panel();
    const Node* err = text(c.shown);
    ASSERT_NE(err, nullptr) << tree().JSON();
    EXPECT_EQ(err->slot, Slot::Warn);
    EXPECT_EQ(aboutTexts(), (std::vector<std::string>{"text:About", "text:Quillomar 1.2.3", "text:" + c.shown,
                                                       "button:Check for updates"}));
  }
}

TEST_F(Updates, WithoutASiteOrKeyOnlyTheVersionShowsAndNothingIsAsked) {
  make(false);
  checkUpdate(*m_);
  EXPECT_FALSE(m_->upd.busy);
  m_->upd.run = [](const Context&, std::function<void(const std::string&)>) { return Error(); };
  panel();
  EXPECT_EQ(aboutTexts(), (std::vector<std::string>{"text:About", "text:Quillomar 1.2.3"}));
  EXPECT_TRUE(site_->Requests().empty());
}

// An update operation that reports the steps the test gives it and waits for the test's word
// before it ends with the test's result.
struct Scripted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> steps;
  bool go = false;
  Error result;
  std::atomic<int> runs{0};
  UpdateOp fn() {
    return [this](const Context&, std::function<void(const std::string&)> progress) {
      runs++;
      for (const auto& s : steps) progress(s);
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return go; });
      return result;
    };
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
    cv.notify_all();
  }
};

TEST_F(Updates, AnInstallationShowsItsLatestStepAndItsFailureOnce) {
  publish("1.3.0");
  make();
  checked();
  struct Case {
    std::string err;
    std::string shown;
  } cases[] = {
      {"the new version could not be installed: the disk is full", "The new version could not be installed: the disk is full."},
      {"the new version could not be installed: Access is denied.", "The new version could not be installed: Access is denied."},
  };
  for (const Case& c : cases) {
    Scripted s;
    s.steps = {"Downloading the new version\xE2\x80\xA6", "Downloading the new version\xE2\x80\xA6 0%"};
    s.result = Error::New(c.err);
    m_->upd.run = s.fn();
    m_->upd.failed.clear();
    panel();
    ASSERT_TRUE(click("Update now"));
    installUpdate(*m_);  // one at a time
    ASSERT_TRUE(test::Eventually([&] { return m_->upd.Step() == s.steps.back(); }));
    panel();
    const Node* step = text(s.steps.back());
    ASSERT_NE(step, nullptr) << tree().JSON();
    EXPECT_EQ(step->slot, Slot::Muted);
    EXPECT_TRUE(button("Update now")->disabled);
    EXPECT_TRUE(button("Check for updates")->disabled);
    s.release();
    finish();
    EXPECT_EQ(s.runs.load(), 1);
    panel();
    const Node* failed = text(c.shown);
    ASSERT_NE(failed, nullptr) << tree().JSON();
    EXPECT_EQ(failed->slot, Slot::Bad);
    // Until the next start the offer is the download page.
    EXPECT_EQ(button("Update now"), nullptr);
    ASSERT_NE(button("Download from the website"), nullptr);
    EXPECT_FALSE(button("Download from the website")->disabled);
  }
}

TEST_F(Updates, InstallingStartsWithGettingReadyAndNeedsAnOperation) {
  make();
  installUpdate(*m_);
  EXPECT_FALSE(m_->upd.installing);
  Scripted s;
  m_->upd.run = s.fn();
  m_->upd.failed = "Earlier.";
  installUpdate(*m_);
  EXPECT_TRUE(m_->upd.installing);
  EXPECT_EQ(m_->upd.failed, "");
  EXPECT_EQ(m_->upd.Step(), "Getting ready\xE2\x80\xA6");
  s.release();
  finish();
  EXPECT_FALSE(m_->upd.installing);
  EXPECT_EQ(m_->upd.failed, "");
}

// The window closing while an update downloads (or waits for its installer) ends the update's
// context: the window's work is over at once, not when the update would have been.
TEST_F(Updates, ClosingTheWindowEndsARunningInstallationsContext) {
  make();
  std::atomic<bool> sawEnd{false};
  m_->upd.run = [&](const Context& ctx, std::function<void(const std::string&)> progress) {
    progress("Downloading the new version\xE2\x80\xA6 3%");
    const bool ended = ctx.Done().WaitFor(60s);
    sawEnd = ended && ctx.Err() == ErrCanceled;
    return ctx.Err();
  };
  installUpdate(*m_);
  ASSERT_TRUE(test::Eventually([&] { return m_->upd.Step() == "Downloading the new version\xE2\x80\xA6 3%"; }));
  const auto before = std::chrono::steady_clock::now();
  m_->endWork();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(sawEnd);
}

}  // namespace
}  // namespace qm::ui
