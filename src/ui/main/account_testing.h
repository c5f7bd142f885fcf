// Shared by the tests of the settings panel, the account pane and the profile row: one HTTPS
// account service of the tests' own for the whole suite, and for every test a settings root of
// its own and a user of the service (support/account_suite.h), an App that talks to it (or,
// when asked, a build without one), the main window's record for it, and frames laid out
// without a display.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config/paths.h"
#include "core/app.h"
#include "support/account_suite.h"
#include "support/eventually.h"
#include "support/fake_account.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "ui/kit/testing.h"
#include "ui/main/main_window.h"
#include "ui/main/settings_panel.h"

namespace qm::ui::testing {

// What the App is built with.
struct Build {
  bool account = true;                       // an account service
  std::string web = "https://www.example.org/";  // the web site ("" for none)
  bool remote = true;                        // remote access allowed
};

class AccountWindow : public test::AccountSuite {
 protected:
  static void SetUpTestSuite() { StartService(std::chrono::seconds(2)); }

  // One of the service's users per test, its address short enough for one line.
  std::string userEmail() const override {
    static int users = 0;
    return "user" + std::to_string(++users) + "@example.com";
  }
  void TearDown() override {
    m_.reset();
    if (app_) app_->Close();
    app_.reset();
    AccountSuite::TearDown();
  }

  // The App and its window record, on the per-user settings file of this test's root.
  void make(Build b = {}) {
    m_.reset();
    if (app_) app_->Close();
    app_.reset();
    auto path = config::DefaultPath();
    ASSERT_TRUE(path.ok());
    path_ = *path;
    if (!std::filesystem::exists(path_)) {
      ASSERT_EQ(test::WriteLocalSettings(path_, "tcp://127.0.0.1:1"), "");
    }
    core::AppOptions o;
    o.Path = path_;
    o.Version = "0.2.7";
    o.Logf = log_.logf();
    o.Account = core::AppOptions::AccountService{b.account ? service_->URL() : "", service_->CAFile()};
    o.Web = core::AppOptions::WebSite{b.web, "", ""};
    auto app = core::App::NewWithOptions(o);
    ASSERT_TRUE(app.ok()) << app.error().Message();
    app_ = std::move(*app);
    ASSERT_FALSE(app_->Cfg->SetAllowRemote(b.remote));
    m_ = newManager(app_.get(), "0.2.7");
    m_->relay->to = [this] { redraws_++; };
    m_->openURL = [this](const std::string& url) { opened_.push_back(url); };
  }

  // Waits until a background call of the window has posted its completion, then runs it as
  // the next frame would.
  void finish() {
    ASSERT_TRUE(test::Eventually([&] { return m_->acct.done.Size() > 0; }, std::chrono::seconds(40)))
        << "no completion came";
    m_->drain();
  }

  // The whole window of w × h dp, laid out as it shows once settled; `input` reaches it first.
  const Tree& window(int wDp = 1120, int hDp = 900, std::deque<InputEvent> input = {}, float scale = 1) {
    if (!h_ || scale != scale_) {
      h_ = std::make_unique<Headless>(scale);
      scale_ = scale;
    }
    const Point size{int(std::lround(float(wDp) * scale)), int(std::lround(float(hDp) * scale))};
    h_->Run(size, [&](const Ctx& c) { return m_->layout(c); }, std::move(input));
    return h_->Run(size, [&](const Ctx& c) { return m_->layout(c); });
  }
  const Tree& tree() const { return h_->frame().LastTree(); }
  // Clicks the first node of `kind` showing `text` in the last frame, and lays the window out
  // again; false when it is not there.
  bool click(const std::string& text, const std::string& kind = "button") {
    const Node* n = find(text, kind);
    if (!n) return false;
    Rect r = n->rect;
    window(1120, 900, click(r));
    return true;
  }
  static std::deque<InputEvent> click(Rect r) { return ClickAt(r); }
  // A node of the last frame by its text, line breaks read as blanks; null when none.
  const Node* find(const std::string& text, const std::string& kind = "text") const {
    for (const Node& n : tree().Nodes()) {
      if (n.kind != kind) continue;
      std::string s = n.text;
      std::replace(s.begin(), s.end(), '\n', ' ');
      if (s == text) return &n;
    }
    return nullptr;
  }
  void openSettingsHere() { openSettings(*m_); }
  // Signs in through the pane as a person does: e-mail, password, Enter.
  void signInHere(const std::string& password = kPassword) {
    m_->acct.email.SetText(email_);
    m_->acct.pw.SetText(password);
    m_->acct.signIn.Click();
    m_->settingsOpen = true;
    window();
  }

  std::string path_;
  test::LogLines log_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<Manager> m_;
  std::unique_ptr<Headless> h_;
  float scale_ = 1;
  std::atomic<int> redraws_{0};
  std::vector<std::string> opened_;
};

}  // namespace qm::ui::testing
