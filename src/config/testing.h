// Shared by the settings tests: each case gets its own QUILLOMAR_ROOT, so the settings files
// and the data-protection keys of one case never meet those of another.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "config/secret.h"
#include "platform/folders.h"
#include "support/process.h"

namespace qm::config {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(platform::kRootVariable, root_.path().c_str(), 1);
    user_ = *DefaultPath();
    machine_ = *MachinePath();
  }
  void TearDown() override { unsetenv(platform::kRootVariable); }

  // A store that must load.
  std::shared_ptr<Config> load(const std::string& path, bool machine = false) {
    Loaded l = LoadScoped(path, machine);
    EXPECT_TRUE(l.config) << l.error.Message();
    EXPECT_FALSE(l.error) << l.error.Message();
    return l.config;
  }
  static std::string sealed(std::string_view secret, bool machine = false) {
    auto s = protect(secret, machine);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : std::string();
  }
  static std::string read(const std::string& path) { return test::ReadFile(path); }
  static void write(const std::string& path, const std::string& text) {
    ASSERT_FALSE(platform::MakeDirs(path.substr(0, path.rfind('/')), 0700));
    test::WriteFile(path, text);
  }
  // The file's text with every protected value replaced by "SECRET", to compare the rest.
  static std::string masked(const std::string& text) {
    static const std::regex blob("\"dpapim?:[A-Za-z0-9+/=]+\"");
    return std::regex_replace(text, blob, "\"SECRET\"");
  }

  test::TempDir root_;
  std::string user_;
  std::string machine_;
};

using test::FileSizeLimit;

}  // namespace qm::config
