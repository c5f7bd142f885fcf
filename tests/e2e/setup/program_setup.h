// Test support for installing and removing the program as the real executable does it: a
// portable copy (the one file, which is also the service manager) in a root-owned folder below
// each test's own root, run as root and as a real standard user (the test account), the service
// manager as the root process that also answers the administrator prompt.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/services/manager_unit.h"
#include "platform/services/services.h"
#include "platform/system/files.h"
#include "platform/system/registry.h"
#include "platform/system/restart.h"
#include "service/control.h"
#include "service/install.h"
#include "setup/setup.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/service_root.h"
#include "support/testuser.h"

namespace qm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names in a folder, sorted, links not followed.
inline std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ProgramSetup : public ServiceRootTest {
 protected:
  void SetUp() override {
    ServiceRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The fixture's copy moves out of the install folder: it is the portable copy here.
    portableDir_ = movePortable();
    fs::remove(root_ + "/opt/Quillomar");
    portable_ = portableDir_ + "/quillomar";
    auto p = setup::DefaultPaths();
    ASSERT_TRUE(p.ok());
    paths_ = *p;
    log_ = fs::path(machine_).parent_path().string() + "/setup.log";
  }
  void TearDown() override {
    if (holder_) {
      holder_->Kill();
      holder_->Wait();
    }
    if (holderInput_ >= 0) close(holderInput_);
    ServiceRootTest::TearDown();
  }

  RunResult run(const std::vector<std::string>& args, const std::string& program = "", bool asUser = false) {
    std::vector<std::string> argv;
    if (asUser) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid), "--regid=" + std::to_string(user_->gid),
              "--clear-groups", "--"};
    }
    argv.push_back(program.empty() ? portable_ : program);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {}, "", 120s);
  }
  // The log's lines without their date and time.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_match(line, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d .*"))) << line;
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
  }
  std::string value(const std::string& name) {
    auto key = platform::RegKey::Open(paths_.RegRoot, paths_.RegPath);
    if (!key.ok()) return "(no key)";
    auto v = (*key)->GetString(name);
    return v.ok() ? *v : "(none)";
  }
  static ino_t inode(const std::string& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Runs `program` until the test ends (it waits for its standard input).
  void hold(const std::string& program) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    platform::SpawnOptions o;
    o.argv = {program, "-copy-files"};
    o.stdinFd = fds[0];
    auto p = platform::Process::Spawn(o);
    close(fds[0]);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    holder_ = std::move(*p);
    holderInput_ = fds[1];
    ASSERT_TRUE(Eventually([&] { return platform::FileInUse(program); }));
  }
  // A restart of the computer: the service manager, when one runs, ends, and starts again.
  void restart() {
    if (platform::ServiceManagerPid()) {
      auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess, false);
      ASSERT_TRUE(m.ok());
      ASSERT_FALSE((*m)->Shutdown());
    }
    ASSERT_TRUE(platform::ServiceManager::Connect(platform::kManagerAllAccess).ok());
  }
  std::string canWrite(const std::string& folder) {
    return AsUser(*user_, [&] {
      int fd = open((folder + "/planted").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
      if (fd < 0) return std::string(strerror(errno));
      close(fd);
      return std::string("written");
    });
  }

  std::string portableDir_, portable_, log_;
  setup::Paths paths_;
  std::unique_ptr<platform::Process> holder_;
  int holderInput_ = -1;
};

}  // namespace qm::test
