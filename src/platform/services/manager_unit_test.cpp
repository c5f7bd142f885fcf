// The unit that starts the service manager with the computer: its text as systemd reads it back
// (checked by systemd-analyze, which runs nothing), and its enabling below a test's own root.
#include "platform/services/manager_unit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/folders.h"
#include "support/process.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// The ExecStart line of a unit text.
std::string execStart(const std::string& text) {
  size_t at = text.find("\nExecStart=");
  if (at == std::string::npos) return "";
  at += 11;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(ManagerUnit, EachWordIsWrittenAsSystemdReadsItBack) {
  struct Case {
    std::vector<std::string> command;
    std::string line;
  } cases[] = {
      {{"/opt/Quillomar/quillomar", "-service-manager"}, "/opt/Quillomar/quillomar -service-manager"},
      {{"/opt/My Apps/quillomar", "-service-manager"}, "\"/opt/My Apps/quillomar\" -service-manager"},
      {{"/opt/100%/q$HOME", "$HOME", "50%"}, "\"/opt/100%%/q$HOME\" \"$$HOME\" \"50%%\""},
      {{"/opt/a;b", ";", "it's", "a\"b\\c", ""}, "\"/opt/a;b\" \";\" \"it's\" \"a\\\"b\\\\c\" \"\""},
      {{"/opt/Ünïcödé/quillomar"}, "/opt/Ünïcödé/quillomar"},
  };
  for (const Case& c : cases) {
    auto text = ManagerUnitText(c.command);
    ASSERT_TRUE(text.ok()) << c.line << ": " << text.error().Message();
    EXPECT_EQ(execStart(*text), c.line);
  }
  auto text = ManagerUnitText({"/opt/Quillomar/quillomar", "-service-manager"});
  ASSERT_TRUE(text.ok());
  for (const char* line : {"\n[Service]\nType=notify\n", "\nKillMode=process\n", "\n[Install]\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
}

TEST(ManagerUnit, ACommandNoUnitCanNameIsRefused) {
  const std::vector<std::string> refused[] = {
      {},
      {""},
      {"quillomar", "-service-manager"},          // not a full path
      {"/opt/Q\nExecStartPre=/bin/sh", "-x"},     // a line of its own
      {"/opt/Quillomar/quillomar", "a\tb"},      // a control character
      {"/opt/Quillomar/\xff\xfe", "-x"},          // not UTF-8
      {"/opt/it's/quillomar"},                   // quotes and backslashes systemd refuses in a program's name
      {"/opt/a\"b/quillomar"},
      {"/opt/a\\b/quillomar"},
      {"/opt/Quillomar/quillomar", "\x7f"},
  };
  for (const auto& command : refused) {
    EXPECT_FALSE(ManagerUnitText(command).ok()) << ::testing::PrintToString(command);
  }
}

// What systemd makes of the unit, without running anything: a program at a path full of what
// its command lines treat specially must be found as it is.
TEST(ManagerUnit, SystemdTakesTheUnitAndFindsTheProgramByItsPath) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (install-deps)";
  test::TempDir dir;
  const std::string program = dir / "My Apps 100% $HOME;/quillomar";
  fs::create_directories(fs::path(program).parent_path());
  fs::copy_file("/bin/true", program);
  setenv(kRootVariable, dir.path().c_str(), 1);
  Error e = EnableManagerUnit({program, "-service-manager", "$HOME 50% \"q\" it's \\"});
  unsetenv(kRootVariable);
  ASSERT_FALSE(e) << e.Message();
  auto r = test::RunProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", dir / "etc/systemd/system/quillomar-service-manager.service"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // A program that is not there is what systemd would refuse: the check does look.
  fs::remove(program);
  r = test::RunProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", dir / "etc/systemd/system/quillomar-service-manager.service"});
  EXPECT_NE(r.status, 0);
}

TEST(ManagerUnit, EnablingWritesTheUnitAndItsLinkAndDisablingTakesBothAway) {
  test::TempDir dir;
  setenv(kRootVariable, dir.path().c_str(), 1);
  const std::string unit = ManagerUnitPath(), link = ManagerUnitLink();
  EXPECT_EQ(unit, dir / "etc/systemd/system/quillomar-service-manager.service");
  EXPECT_EQ(link, dir / "etc/systemd/system/multi-user.target.wants/quillomar-service-manager.service");
  EXPECT_FALSE(DisableManagerUnit());  // nothing there: nothing to do

  // Whatever had the link's name, and a link in the unit's place, are replaced, never followed.
  const std::string elsewhere = dir / "elsewhere";
  test::WriteFile(elsewhere, "not a unit");
  fs::create_directories(fs::path(link).parent_path());
  test::WriteFile(link, "in the way");
  fs::create_symlink(elsewhere, unit);
  ASSERT_FALSE(EnableManagerUnit({"/opt/Quillomar/quillomar", "-service-manager"}));
  EXPECT_EQ(test::ReadFile(elsewhere), "not a unit");
  EXPECT_FALSE(fs::is_symlink(unit));
  EXPECT_EQ(execStart(test::ReadFile(unit)), "/opt/Quillomar/quillomar -service-manager");
  struct stat st{};
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fs::read_symlink(link).string(), unit);

  // Enabled again for another copy: the one unit names that copy.
  ASSERT_FALSE(EnableManagerUnit({"/srv/Quillomar/quillomar", "-service-manager"}));
  EXPECT_EQ(execStart(test::ReadFile(unit)), "/srv/Quillomar/quillomar -service-manager");
  EXPECT_EQ(fs::read_symlink(link).string(), unit);

  // A command no unit can hold changes nothing.
  EXPECT_TRUE(EnableManagerUnit({"relative/quillomar"}));
  EXPECT_EQ(execStart(test::ReadFile(unit)), "/srv/Quillomar/quillomar -service-manager");

  ASSERT_FALSE(DisableManagerUnit());
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(link));
  unsetenv(kRootVariable);
}

}  // namespace
}  // namespace qm::platform
