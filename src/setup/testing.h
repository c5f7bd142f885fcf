// Test support for the installation layout: a platform root of the test's own, a portable copy
// of "the program" to install, and a look at the registration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/folders.h"
#include "platform/system/files.h"
#include "platform/system/registry.h"
#include "platform/system/volumes.h"
#include "setup/setup.h"
#include "support/process.h"

namespace qm::setup {

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the installation is root's";
    setenv(platform::kRootVariable, dir_.path().c_str(), 1);
    auto p = DefaultPaths();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    paths_ = *p;
    source_ = dir_ / "portable/quillomar";
    std::filesystem::create_directories(dir_ / "portable");
    test::WriteFile(source_, std::string(5000, 'q'));  // 4 KiB and a bit
  }
  void TearDown() override {
    platform::SetInUseSeam(nullptr);
    platform::SetVolumeSeam(nullptr);
    unsetenv(platform::kRootVariable);
  }

  // Every value of the registration, as text ("n:" before a number's).
  std::map<std::string, std::string> registration() {
    std::map<std::string, std::string> out;
    auto key = platform::RegKey::Open(paths_.RegRoot, paths_.RegPath);
    if (!key.ok()) return out;
    auto values = (*key)->Values();
    if (!values.ok()) return out;
    for (const auto& [name, v] : *values) {
      out[name] = v.Type == platform::RegType::Number ? "n:" + std::to_string(v.Number) : v.Text;
    }
    return out;
  }
  static ino_t inode(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Marks `path` in use, as if a process ran it.
  static void inUse(const std::string& path) {
    platform::SetInUseSeam([path](const std::string& p) { return p == path; });
  }

  test::TempDir dir_;
  Paths paths_;
  std::string source_;
};

}  // namespace qm::setup
