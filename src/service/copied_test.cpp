// The worker's reading and setting of copied files: the reader's ways and log lines through its
// seams, and the helper steps as real processes of this program, run as a real unprivileged
// user on an Xvfb display that stands for that user's session.
#include "service/copied.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "platform/folders.h"
#include "platform/services/sessions.h"
#include "platform/time_scale.h"
#include "platform/x11/clipboard.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/measured_run.h"
#include "support/process.h"
#include "support/testuser.h"
#include "support/xclip.h"
#include "support/xserver.h"

namespace qm::service {
namespace {

using namespace std::chrono_literals;
using Files = std::vector<std::string>;

TEST(CopiedReader, TakesTheCheapWaysFirstAndLogsEachChangeOnce) {
  // What each way gives at each step.
  struct Step {
    const char* what;
    Files direct;
    bool text;
    Files asUser;
    Result<Files> helper;
    Files want;
    std::vector<std::string> logged;  // new lines
  };
  const std::string prefix = "worker: reading copied files ";
  const std::string cannot = "worker: cannot ask what files were copied: ";
  std::vector<Step> steps = {
      {"directly", {"/a"}, false, {}, Files{}, {"/a"}, {prefix + "directly"}},
      {"directly again", {"/a", "/b"}, false, {}, Files{}, {"/a", "/b"}, {}},
      {"text on the clipboard", {}, true, {"/x"}, Files{"/y"}, {}, {}},
      {"as the user", {}, false, {"/u"}, Files{}, {"/u"}, {prefix + "as the signed-in user"}},
      {"through the helper", {}, false, {}, Files{"/h"}, {"/h"}, {prefix + "through a helper run as the signed-in user"}},
      {"helper fails", {}, false, {}, Error::New("boom"), {}, {cannot + "boom"}},
      {"same failure", {}, false, {}, Error::New("boom"), {}, {}},
      {"other failure", {}, false, {}, Error::New("bang"), {}, {cannot + "bang"}},
      {"helper again: no new way", {}, false, {}, Files{"/h"}, {"/h"}, {}},
      {"failure still remembered", {}, false, {}, Error::New("bang"), {}, {}},
      {"a new way clears it", {"/d"}, false, {}, Files{}, {"/d"}, {prefix + "directly"}},
      {"so it is logged again", {}, false, {}, Error::New("bang"), {}, {cannot + "bang"}},
      {"nothing anywhere", {}, false, {}, Files{}, {}, {}},
  };
  test::LogLines log;
  size_t at = 0;
  int helperRuns = 0;
  CopiedWays ways;
  ways.Direct = [&] { return steps[at].direct; };
  ways.HasText = [&] { return steps[at].text; };
  ways.AsUser = [&] { return steps[at].asUser; };
  ways.Helper = [&] {
    ++helperRuns;
    return steps[at].helper;
  };
  copiedReader reader(log.logf(), ways);
  size_t seen = 0;
  for (at = 0; at < steps.size(); ++at) {
    SCOPED_TRACE(steps[at].what);
    int runsBefore = helperRuns;
    EXPECT_EQ(reader.read(), steps[at].want);
    auto all = log.All();
    EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), steps[at].logged);
    seen = all.size();
    if (steps[at].text) {
      EXPECT_EQ(helperRuns, runsBefore);  // text means no helper at all
    }
  }
}

TEST(HelperLines, SplitTrimAndStopAtAnOverlongLine) {
  EXPECT_EQ(helperLines("/a\n\n  /b c  \r\n\t/d"), (Files{"/a", "/b c", "/d"}));
  EXPECT_EQ(helperLines(""), Files{});
  std::string huge(kMaxHelperLine + 1, 'x');
  EXPECT_EQ(helperLines("/first\n" + huge + "\n/after"), Files{"/first"});
  EXPECT_EQ(helperLines("/first\n" + std::string(kMaxHelperLine, 'y') + "\n"),
            (Files{"/first", std::string(kMaxHelperLine, 'y')}));
}

// A signed-in user's session whose display is an Xvfb, with this process running in it.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the worker runs as the system (root)";
    std::string why;
    auto u = test::EnsureTestUser(&why);
    if (!u) GTEST_SKIP() << why;
    ASSERT_TRUE(x_.ok());
    user_ = *u;
    root_ = dir_.path() + "/root";
    std::filesystem::create_directories(root_);
    setenv(platform::kRootVariable, root_.c_str(), 1);
    // A helper's deadline keeps its floor on any scale: a real start of this program can take
    // a loaded machine a good part of a second.
    setenv(platform::kTimeScaleVariable, "0.05", 1);
    test::MakeUserHome(root_, user_);
    signIn(true);
    setenv("XDG_SESSION_ID", "5", 1);
    helper_.Program = test::BuiltProgram("quillomar");
  }
  void TearDown() override {
    unsetenv("XDG_SESSION_ID");
    unsetenv(platform::kTimeScaleVariable);
    unsetenv(platform::kRootVariable);
  }

  void signIn(bool yes) {
    std::optional<uid_t> who;
    if (yes) who = user_.uid;
    ASSERT_FALSE(platform::SetConsoleSession(platform::SessionRecord{5, x_.display(), who, 0}));
  }

  // A script standing in for the helper program; it notes each run.
  std::string script(const std::string& body) {
    std::string path = dir_ / "helper.sh";
    test::WriteFile(path, "#!/bin/sh\necho run >> " + dir_ / "runs" + "\n" + body + "\n");
    chmod(path.c_str(), 0755);
    chmod(dir_.path().c_str(), 0755);
    test::WriteFile(dir_ / "runs", "");
    chmod((dir_ / "runs").c_str(), 0666);
    return path;
  }

  test::TempDir dir_;
  test::Xvfb x_;
  test::TestUser user_;
  std::string root_;
  HelperOptions helper_;
};

// The helper processes of the copy-files step that still run on `display`: other suites running
// beside this one start helpers of their own.
std::vector<pid_t> copyFilesHelpers(const std::string& display) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = test::ReadFile(e.path() / "cmdline");
    std::string stat = test::ReadFile(e.path() / "stat");
    if (cmd.find(std::string("quillomar\0-copy-files", 21)) == std::string::npos) continue;
    if (stat.find(") Z") != std::string::npos) continue;
    const std::string env = test::ReadFile(e.path() / "environ");
    if (env.find(std::string("DISPLAY=") + display + '\0') == std::string::npos) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(HelperTest, ReadsTheUsersCopiedFilesThroughTheHelperAndDirectly) {
  test::XclipCopy copy(x_.display(), "file:///tmp/with%20blank\r\nfile:///tmp/plain\r\n", "text/uri-list");
  ASSERT_TRUE(test::Eventually([&] { return test::XclipPaste(x_.display(), "text/uri-list").status == 0; }));
  auto r = copiedByHelper(helper_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (Files{"/tmp/with blank", "/tmp/plain"}));

  test::LogLines log;
  copiedReader reader(log.logf(), DefaultCopiedWays(x_.display(), helper_));
  EXPECT_EQ(reader.read(), (Files{"/tmp/with blank", "/tmp/plain"}));
  EXPECT_EQ(log.All(), (std::vector<std::string>{"worker: reading copied files directly"}));

  // Text on the clipboard: no files, and nothing logged.
  test::XclipCopy text(x_.display(), "just text");
  ASSERT_TRUE(test::Eventually([&] { return test::XclipPaste(x_.display()).out == "just text"; }));
  EXPECT_EQ(reader.read(), Files{});
  EXPECT_EQ(log.All().size(), 1u);
}

TEST_F(HelperTest, WithNobodySignedInNothingIsAskedAndFilesAreSetHere) {
  signIn(false);
  std::string runs = script("exit 3");
  helper_.Program = runs;
  auto r = copiedByHelper(helper_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->empty());
  auto board = platform::NewX11Clipboard(x_.display());
  helper_.Clipboard = board.get();
  ASSERT_FALSE(setCopiedFiles({"/tmp/here"}, helper_));
  EXPECT_EQ(test::ReadFile(dir_ / "runs"), "");
  auto pasted = test::XclipPaste(x_.display(), "text/uri-list");
  EXPECT_EQ(pasted.out, "file:///tmp/here\r\n");
}

TEST_F(HelperTest, AHelperThatHangsIsStoppedAtItsDeadline) {
  helper_.Program = script("exec sleep 100");
  auto start = std::chrono::steady_clock::now();
  auto r = copiedByHelper(helper_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // stopped, not waited for to its end
  Error e = setCopiedFiles({"/tmp/a"}, helper_);
  EXPECT_TRUE(e.Is(ErrDeadlineExceeded)) << e.Message();
}

TEST_F(HelperTest, FilesSetThroughTheHelperCanBePastedAfterItReturns) {
  ASSERT_FALSE(setCopiedFiles({"/tmp/report one.pdf", "/tmp/b"}, helper_));
  // The helper's step has ended; its files are still offered.
  auto pasted = test::XclipPaste(x_.display(), "text/uri-list");
  EXPECT_EQ(pasted.status, 0);
  EXPECT_EQ(pasted.out, "file:///tmp/report%20one.pdf\r\nfile:///tmp/b\r\n");
  auto gnome = test::XclipPaste(x_.display(), "x-special/gnome-copied-files");
  EXPECT_EQ(gnome.out, "copy\nfile:///tmp/report%20one.pdf\nfile:///tmp/b");
  ASSERT_EQ(copyFilesHelpers(x_.display()).size(), 1u);

  // Once another program takes the clipboard, the helper lets go and ends.
  test::XclipCopy other(x_.display(), "something else");
  ASSERT_TRUE(test::Eventually([&] { return test::XclipPaste(x_.display()).out == "something else"; }));
  EXPECT_TRUE(test::Eventually([&] { return copyFilesHelpers(x_.display()).empty(); }));
  // A second set replaces the first helper's offer.
  ASSERT_FALSE(setCopiedFiles({"/tmp/c"}, helper_));
  EXPECT_EQ(test::XclipPaste(x_.display(), "text/uri-list").out, "file:///tmp/c\r\n");
  ASSERT_FALSE(setCopiedFiles({"/tmp/d"}, helper_));
  EXPECT_EQ(test::XclipPaste(x_.display(), "text/uri-list").out, "file:///tmp/d\r\n");
  EXPECT_TRUE(test::Eventually([&] { return copyFilesHelpers(x_.display()).size() == 1; }));
}

TEST_F(HelperTest, TheHelpersOwnFailureTextIsTheError) {
  Error e = setCopiedFiles({}, helper_);
  EXPECT_EQ(e.Message(), "clipboard: no files to put on it");
  helper_.Program = script("echo '  the files were refused by the test  '; echo trailing >&2; exit 1");
  EXPECT_EQ(setCopiedFiles({"/tmp/a"}, helper_).Message(), "the files were refused by the test  \ntrailing");
  helper_.Program = script("exit 4");
  EXPECT_EQ(setCopiedFiles({"/tmp/a"}, helper_).Message(), "exit status 4");
}

TEST_F(HelperTest, NamesThatWouldSplitIntoOtherNamesAreRefused) {
  helper_.Program = script("cat > /dev/null");
  for (const std::string& bad : {std::string("/tmp/a\n/etc/passwd"), std::string("/tmp/b\rc"),
                                 std::string("/tmp/nul\0x", 10)}) {
    Error e = setCopiedFiles({"/tmp/fine", bad}, helper_);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("cannot be put on the clipboard: its name holds a line break or NUL character"),
              std::string::npos)
        << e.Message();
  }
  EXPECT_EQ(test::ReadFile(dir_ / "runs"), "");  // the helper never ran
}

// Another program offers a list of 60 MiB with far more than 100,000 entries: the copied-files
// step reads it only until the entries are too many, not whole, and gives no files.
TEST(CopiedFilesStep, AHugeListIsNotReadWhole) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok());
  // What the step holds with nothing copied: the program's own size, which a sanitizer build
  // makes several times larger.
  auto idle = test::RunMeasured({test::BuiltProgram("quillomar"), "-copied-files"}, {"DISPLAY=" + x.display()});
  ASSERT_GT(idle.peakKiB, 0);
  std::string list;
  const std::string entry = "file:///tmp/a\r\n";
  list.reserve(60u << 20);
  while (list.size() + entry.size() <= (60u << 20)) list += entry;
  test::XclipCopy copy(x.display(), list, "text/uri-list");
  ASSERT_TRUE(test::Eventually([&] {
    return test::XclipPaste(x.display(), "TARGETS").out.find("text/uri-list") != std::string::npos;
  }));
  list.clear();
  list.shrink_to_fit();

  auto run = test::RunMeasured({test::BuiltProgram("quillomar"), "-copied-files"}, {"DISPLAY=" + x.display()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  std::cout << "-copied-files on a 60 MiB list: peak " << run.peakKiB / 1024 << " MiB, with nothing copied "
            << idle.peakKiB / 1024 << " MiB\n";
  ASSERT_GT(run.peakKiB, 0);
  EXPECT_LT(run.peakKiB - idle.peakKiB, 60 * 1024);  // the list adds less than itself
}

}  // namespace
}  // namespace qm::service
