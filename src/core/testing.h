// Shared by the App's account and sync tests: one account service for the whole suite (HTTPS
// with a CA of its own, which the Apps trust through their test seam), a fresh settings root
// and a user of its own for every test (support/account_suite.h), and Apps that each keep their
// own settings file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "support/account_suite.h"
#include "support/eventually.h"
#include "support/fake_account.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_file.h"

namespace qm::core {

class AccountAppTest : public test::AccountSuite {
 protected:
  static void SetUpTestSuite() { StartService(std::chrono::seconds(5)); }

  void SetUp() override {
    AccountSuite::SetUp();
    service_->SetRelay(R"({"ice_servers":[]})");
  }

  // An App on a settings file of its own that names `broker` (by default one that is never
  // there), with remote access off, talking to the suite's account service.
  std::unique_ptr<App> newApp(const std::string& name, test::LogLines* log = nullptr,
                              const std::string& broker = "tcp://127.0.0.1:1", AppOptions o = {}) {
    std::string path = root_ / (name + ".json");
    EXPECT_EQ(test::WriteLocalSettings(path, broker), "");
    o.Path = path;
    o.Version = "1.2.3";
    if (log) o.Logf = log->logf();
    o.Account = AppOptions::AccountService{service_->URL(), service_->CAFile()};
    auto app = App::NewWithOptions(o);
    EXPECT_TRUE(app.ok()) << app.error().Message();
    return app.ok() ? std::move(*app) : nullptr;
  }

  static Context deadline(std::chrono::milliseconds d = std::chrono::seconds(20)) {
    return Context::Background().WithTimeout(d);
  }

  // Signs `app` in as this test's user; false (with the reason) when that fails.
  ::testing::AssertionResult signIn(App& app, const std::string& password = kPassword) {
    if (Error e = app.SignIn(deadline(), email_, password)) return ::testing::AssertionFailure() << e.Message();
    return ::testing::AssertionSuccess();
  }

  // The saved computers' IDs in the book, in order.
  static std::vector<std::string> ids(App& app) {
    std::vector<std::string> out;
    for (const auto& p : app.Book()->Peers()) out.push_back(p.ID);
    return out;
  }
};

}  // namespace qm::core
