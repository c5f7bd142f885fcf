#include "app/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "app/flags_testing.h"
#include "base/syserror.h"
#include "config/config.h"
#include "support/process.h"

namespace qm::app {
namespace {

TEST(Startup, ThirtyFiveFlags) {
  Flags f;
  platform::FlagSet fs("quillomar");
  DefineFlags(fs, f);
  std::string usage = fs.Usage();
  size_t entries = 0;
  for (size_t pos = 0; (pos = usage.find("\n  -", pos)) != std::string::npos; ++pos) ++entries;
  EXPECT_EQ(entries, 35u);
}

TEST(Startup, InstallChoices) {
  EXPECT_EQ(InstallChoice(ParsedFlags({"-install"})), ServiceChoice::Leave);
  EXPECT_EQ(InstallChoice(ParsedFlags({"-install", "-with-service"})), ServiceChoice::Want);
  EXPECT_EQ(InstallChoice(ParsedFlags({"-install", "-without-service"})), ServiceChoice::Remove);
  EXPECT_EQ(InstallChoice(ParsedFlags({"-install", "-with-service", "-without-service"})), ServiceChoice::Want);
  EXPECT_EQ(StartMenuWish(ParsedFlags({"-install"})), std::nullopt);
  EXPECT_EQ(StartMenuWish(ParsedFlags({"-start-menu"})), true);
  EXPECT_EQ(StartMenuWish(ParsedFlags({"-no-start-menu"})), false);
  EXPECT_EQ(StartMenuWish(ParsedFlags({"-start-menu", "-no-start-menu"})), false);
}

TEST(Startup, LogLineFormat) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(LogLine(t, "host: started"), "2026/01/05 07:03:09 host: started\n");
  EXPECT_EQ(LogLine(t, "already ends\n"), "2026/01/05 07:03:09 already ends\n");
}

TEST(Startup, LogToOpensTheMachineFolder) {
  test::TempDir root;
  setenv("QUILLOMAR_ROOT", root.path().c_str(), 1);
  ASSERT_TRUE(LogTo("service.log"));
  ProcessLogger::Get().Write("service: hello");
  ProcessLogger::Get().SetOutput(nullptr);
  std::string dir = root.path() + "/var/lib/quillomar";
  struct stat st{};
  ASSERT_EQ(stat((dir + "/service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string text = test::ReadFile(dir + "/service.log");
  EXPECT_NE(text.find(" service: hello\n"), std::string::npos);
  EXPECT_EQ(text.size(), 20 + std::string("service: hello\n").size());
  // A folder that cannot be made leaves logging where it was.
  test::WriteFile(root.path() + "/blocker", "x");
  setenv("QUILLOMAR_ROOT", (root.path() + "/blocker").c_str(), 1);
  EXPECT_FALSE(LogTo("worker.log"));
  unsetenv("QUILLOMAR_ROOT");
}

// The window log is the user's alone: made 0600 (and an old one made so), and a link planted
// in its place neither redirects it nor lets it cut another file short.
TEST(Startup, TheWindowLogIsPrivateAndFollowsNoLink) {
  test::TempDir dir;
  const std::string settings = dir / "cfg/config.json", log = dir / "cfg/quillomar.log", victim = dir / "victim";
  struct Case {
    const char* what;
    std::function<void()> plant;  // what is in the log's place beforehand
    bool logs;                   // the log is opened
  } cases[] = {
      {"nothing yet", [] {}, true},
      {"an old log open to everyone", [&] {
         test::WriteFile(log, "old lines\n");
         chmod(log.c_str(), 0666);
       }, true},
      {"a link to another file", [&] { ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0); }, false},
      {"a link to a file not there yet", [&] {
         std::remove(victim.c_str());
         ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
       }, false},
      {"a second name of another file", [&] { ASSERT_EQ(link(victim.c_str(), log.c_str()), 0); }, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "cfg");
    std::filesystem::create_directories(dir / "cfg");
    test::WriteFile(victim, "precious\n");
    c.plant();
    openWindowLog(settings);
    ProcessLogger::Get().Write("window: hello");
    ProcessLogger::Get().SetOutput(nullptr);
    if (std::filesystem::exists(victim)) {
      EXPECT_EQ(test::ReadFile(victim), "precious\n") << c.what;
    } else {
      EXPECT_FALSE(c.logs) << c.what;
    }
    if (!c.logs) {
      struct stat st{};
      ASSERT_EQ(lstat(log.c_str(), &st), 0) << c.what;
      EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_nlink == 1) << c.what;  // left as it was
      continue;
    }
    struct stat st{};
    ASSERT_EQ(lstat(log.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    std::string text = test::ReadFile(log);
    EXPECT_EQ(text.find("old lines"), std::string::npos) << c.what;  // each start begins anew
    EXPECT_NE(text.find(" window: hello\n"), std::string::npos) << c.what;
  }
}

// The start-up box speaks to a person: what is wrong, where, and what to do about it.
TEST(Startup, FailuresToStartReadAsSentences) {
  const std::string file = "/home/ann/.config/quillomar/config.json";
  struct Case {
    const char* what;
    Error err;
    std::string path;
    std::vector<std::string> says;
  } cases[] = {
      {"a damaged file", Error::WithValue(config::DamagedFile{file, 3, 7}, "config file x is damaged: parse error"), file,
       {"The settings file " + file + " is damaged: Quillomar stopped reading it at line 3, column 7.",
        "Move the file somewhere else", "new settings, with a new ID and password."}},
      {"a damaged secret", Error::WithValue(config::DamagedFile{file}, "cannot unlock the access password: ..."), file,
       {"The settings file " + file + " is damaged, so Quillomar cannot read it.", "Move the file somewhere else"}},
      {"secrets sealed elsewhere",
       Wrap(Error::WithValue(config::LockedSecrets{file}, "cannot unlock the device key"), "opening the settings"), file,
       {"This computer's ID and password in " + file + " were sealed for another user account or another computer",
        "leaves the file as it is", "move the file somewhere else, and Quillomar starts with a new ID and password."}},
      {"a file it may not read", SysError("open", file, EACCES), file,
       {"This account may not read the settings file " + file + ".", "-config"}},
      {"anything else", Error::New("no home folder for uid 1000"), file, {"No home folder for uid 1000."}},
      {"a sentence already", Error::New("Nothing to do."), "", {"Nothing to do."}},
  };
  for (const Case& c : cases) {
    const std::string text = StartupSentence(c.err, c.path);
    for (const std::string& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.back(), '.') << c.what;
    EXPECT_EQ(text.find("parse error"), std::string::npos) << c.what;  // the parser's words stay in the log
  }
  EXPECT_EQ(StartupSentence(Error::New("Nothing to do."), ""), "Nothing to do.");
}

}  // namespace
}  // namespace qm::app
