// A suite of tests against one HTTPS account service of the tests' own (with a CA of its own)
// for the whole suite, and for every test a fresh platform root and a user of that service of
// its own, whose password is kPassword.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "platform/folders.h"
#include "support/fake_account.h"
#include "support/process.h"

namespace qm::test {

class AccountSuite : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "correct horse";

  // Starts the suite's service (a suite's SetUpTestSuite calls it). Its long polls are held at
  // most `waitHold`: short, so the server's threads that polls abandoned at Close come free soon.
  static void StartService(std::chrono::seconds waitHold) {
    service_ = new FakeAccount({.tls = true, .waitHold = waitHold});
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(service_->ok());
    setenv(platform::kRootVariable, root_.path().c_str(), 1);
    service_->ClearFaults();
    email_ = userEmail();
    service_->AddUser(email_, kPassword);
    service_->ClearRequests();
  }
  void TearDown() override { unsetenv(platform::kRootVariable); }

  // The address of this test's user: by default the test's name in lower case.
  virtual std::string userEmail() const {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name + "@example.com";
  }

  inline static FakeAccount* service_ = nullptr;
  TempDir root_;
  std::string email_;
};

}  // namespace qm::test
