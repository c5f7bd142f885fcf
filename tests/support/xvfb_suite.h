// Test support: a GoogleTest fixture whose suite shares one Xvfb, exported as DISPLAY for the
// code under test. A derived SetUp calls XvfbSuite::SetUp first and returns on HasFatalFailure().
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/xserver.h"

namespace qm::test {

class XvfbSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb();
    if (server_->ok()) setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_ && server_->ok()) << "Xvfb did not start"; }

  // ":N" of the suite's server (1920x1080x24).
  static const std::string& display() { return server_->display(); }

 private:
  static inline Xvfb* server_ = nullptr;
};

}  // namespace qm::test
