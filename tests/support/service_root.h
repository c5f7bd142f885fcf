// Test support: a fixture whose platform root holds the program as an installation puts it (in
// a folder only root may change), the service manager's root process run from it, and the
// unprivileged test user's home; the root process is shut down again at the end. Needs root.
// Inline, since the support library does not link the packages it calls; the tests that use
// it do.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/paths.h"
#include "platform/folders.h"
#include "platform/services/services.h"
#include "platform/services/sessions.h"
#include "platform/time_scale.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "support/testuser.h"

namespace qm::test {

class ServiceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    if (geteuid() != 0) GTEST_SKIP() << "installs a service that runs as root";
    std::string why;
    user_ = EnsureTestUser(&why);
    if (!user_) GTEST_SKIP() << why;
    root_ = dir_.path();
    MakeUserHome(root_, *user_);
    setenv(platform::kRootVariable, root_.c_str(), 1);
    setenv(platform::kTimeScaleVariable, "0.05", 1);
    program_ = root_ + "/opt/Quillomar/quillomar";
    fs::create_directories(fs::path(program_).parent_path());
    fs::copy_file(BuiltProgram("quillomar"), program_);
    // This process starts the manager as the program does: from the installed copy, else from
    // the portable one.
    platform::SetServiceManagerCommand([this] {
      return std::vector<std::string>{fs::exists(program_) ? program_ : portableCopy_, "-service-manager"};
    });
    machine_ = *config::MachinePath();
    ASSERT_FALSE(platform::SetConsoleSession(std::nullopt));
    // The root process that the tests' requests go to.
    auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess);
    ASSERT_TRUE(m.ok()) << m.error().Message();
  }
  void TearDown() override {
    if (auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess, false); m.ok()) (void)(*m)->Shutdown();
    // Whatever still serves this root (a manager caught between retiring and its successor, a
    // finishing copy) would outlive the test and make its folders again.
    if (!root_.empty()) KillProcessesWithEnv(platform::kRootVariable, root_);
    platform::SetServiceManagerCommand(nullptr);
    unsetenv(platform::kTimeScaleVariable);
    unsetenv(platform::kRootVariable);
  }

  // What the administrator prompt answers, one "user answer" line each.
  void policy(const std::string& text) {
    std::string path = root_ + "/etc/service-manager/elevation";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, text);
    chmod(path.c_str(), 0644);
  }

  // Moves the fixture's copy of the program out of the install folder into a folder of its own,
  // as a user's portable copy; gives that folder.
  std::string movePortable() {
    namespace fs = std::filesystem;
    const std::string dir = root_ + "/portable";
    fs::create_directories(dir);
    fs::rename(program_, dir + "/quillomar");
    portableCopy_ = dir + "/quillomar";
    return dir;
  }

  TempDir dir_;
  std::optional<TestUser> user_;
  std::string root_, program_, machine_;
  std::string portableCopy_;  // the copy movePortable made

};

}  // namespace qm::test
