// Shared by the main window's tests: a main-window record over a real App (its own settings
// root and a per-user settings file that names a broker nobody runs), whose connect attempts go
// to a stand-in remote computer the test scripts, and frames laid out without a display.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "config/paths.h"
#include "core/app.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "rtc/pipe.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "ui/kit/testing.h"
#include "ui/main/main_window.h"
#include "viewer/session.h"

namespace qm::ui::testing {

// The other computer as a connect attempt meets it: every call is recorded, and what it
// answers is the test's choice.
class FakeRemote {
 public:
  struct Call {
    std::string id, password;
    TimePoint deadline;
  };
  using Answer = std::function<Result<std::unique_ptr<viewer::Session>>(const Context& ctx, const std::string& id)>;

  Answer answer = fails(Error::New("no answer set"));

  Result<std::unique_ptr<viewer::Session>> Connect(const Context& ctx, const std::string& id,
                                                   const std::string& password) {
    Answer a;
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back({id, password, ctx.Deadline()});
      a = answer;
    }
    return a(ctx, id);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

  static Answer fails(Error e) {
    return [e](const Context&, const std::string&) -> Result<std::unique_ptr<viewer::Session>> { return e; };
  }
  // Waits until the attempt's context ends, then fails the way a wait for the data channel does.
  static Answer waitsForTheEnd() {
    return [](const Context& ctx, const std::string&) -> Result<std::unique_ptr<viewer::Session>> {
      ctx.Done().Wait();
      return Error::New("could not establish a direct connection between the two networks (timed out)");
    };
  }
  // A session over an in-memory connection; the host's end is kept in `hostEnd`.
  Answer connects() {
    return [this](const Context&, const std::string& id) -> Result<std::unique_ptr<viewer::Session>> {
      auto [viewerEnd, host] = rtc::Pipe();
      {
        std::lock_guard<std::mutex> lk(mu_);
        hostEnd_ = host;
      }
      return viewer::Session::New(viewerEnd, id);
    };
  }
  std::shared_ptr<rtc::Conn> HostEnd() const {
    std::lock_guard<std::mutex> lk(mu_);
    return hostEnd_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::shared_ptr<rtc::Conn> hostEnd_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(platform::kRootVariable, root_.path().c_str(), 1);
    auto path = config::DefaultPath();
    ASSERT_TRUE(path.ok()) << path.error().Message();
    path_ = *path;
    ASSERT_EQ(test::WriteLocalSettings(path_, "tcp://127.0.0.1:1"), "");
    core::AppOptions o;
    o.Path = path_;
    o.Logf = log_.logf();
    auto app = core::App::NewWithOptions(o);
    ASSERT_TRUE(app.ok()) << app.error().Message();
    app_ = std::move(*app);
    ASSERT_FALSE(app_->SetAllowRemote(false));
    m_ = newManager(app_.get(), "test");
    m_->relay->to = [this] { redraws_++; };
    m_->connector = [this](const Context& ctx, const std::string& id, const std::string& pw) {
      return remote_.Connect(ctx, id, pw);
    };
    // A session window that keeps what it was handed and closes at once.
    m_->openSession = [this](SessionStart st) {
      std::lock_guard<std::mutex> lk(openedMu_);
      opened_.push_back({std::shared_ptr<viewer::Session>(std::move(st.session)), st.name, st.id, st.learn});
    };
  }
  void TearDown() override {
    m_.reset();
    opened_.clear();
    app_.reset();
    unsetenv(platform::kRootVariable);
  }

  // Waits for the running attempt's result and applies it as the next frame would.
  void finish() {
    ASSERT_TRUE(test::Eventually([&] { return m_->results.Size() > 0; })) << "the attempt posted no result";
    m_->drain();
  }
  // Saves a computer in the book; gives its raw ID.
  std::string save(const std::string& name, const std::string& password = "its-password") {
    auto other = identity::Generate();
    EXPECT_TRUE(other.ok());
    std::string id = other->ID();
    EXPECT_FALSE(app_->Book()->SavePeer({name, id, password, {}}));
    return id;
  }
  std::optional<config::Peer> saved(const std::string& id) {
    for (const auto& p : app_->Book()->Peers()) {
      if (p.ID == id) return p;
    }
    return std::nullopt;
  }
  // The session windows opened so far, once `n` of them have been.
  struct Opened {
    std::shared_ptr<viewer::Session> session;
    std::string name, id;
    std::function<void(const std::string&)> learn;
  };
  std::vector<Opened> opened(size_t n) {
    EXPECT_TRUE(test::Eventually([&] {
      std::lock_guard<std::mutex> lk(openedMu_);
      return opened_.size() >= n;
    })) << "no session window opened";
    std::lock_guard<std::mutex> lk(openedMu_);
    return opened_;
  }
  // A fresh ID of nobody's.
  static std::string someID() { return identity::Generate()->ID(); }

  test::TempDir root_;
  std::string path_;
  test::LogLines log_;
  std::unique_ptr<core::App> app_;
  FakeRemote remote_;
  std::unique_ptr<Manager> m_;
  std::atomic<int> redraws_{0};
  std::mutex openedMu_;
  std::vector<Opened> opened_;
};

}  // namespace qm::ui::testing
