// The executable itself, run as a user would run it.
#include <gtest/gtest.h>

#include <map>

#include "support/process.h"

namespace qm::app {
namespace {

using test::BuiltProgram;
using test::RunProgram;

TEST(Cli, VersionWinsOverOtherRoles) {
  auto r = RunProgram({BuiltProgram("quillomar"), "-version", "-probe", "ABCDE", "-headless"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quillomar 0.2.7\n");
}

TEST(Cli, HelpAndUnknownFlags) {
  auto help = RunProgram({BuiltProgram("quillomar"), "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Usage of quillomar:"), std::string::npos);
  EXPECT_NE(help.err.find("  -probe string\n"), std::string::npos);

  auto bad = RunProgram({BuiltProgram("quillomar"), "-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -bogus\nUsage of quillomar:", 0), 0u);

  auto badValue = RunProgram({BuiltProgram("quillomar"), "-probe", "X", "-watch", "soon"});
  EXPECT_EQ(badValue.status, 2);
}

TEST(Cli, RedirectedOutputIsKept) {
  test::TempDir dir;
  auto r = RunProgram({"/bin/sh", "-c", "\"$0\" -version > \"$1\"", BuiltProgram("quillomar"), dir / "out.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::ReadFile(dir / "out.txt"), "quillomar 0.2.7\n");
}

TEST(Cli, ServiceWorkerAndHelperRolesReportTheirFailures) {
  test::TempDir dir;
  std::map<std::string, std::string> env = {{"QUILLOMAR_ROOT", dir.path()}, {"DISPLAY", ":4095"}};
  // Outside the service manager the service cannot run; it says so in its log.
  auto svc = RunProgram({BuiltProgram("quillomar"), "-service"}, env);
  EXPECT_EQ(svc.status, 1);
  std::string log = test::ReadFile(dir / "var/lib/quillomar/service.log");
  EXPECT_NE(log.find(" the service process could not connect to the service controller\n"), std::string::npos) << log;

  auto worker = RunProgram({BuiltProgram("quillomar"), "-worker", "-config", dir.path()}, env);  // a folder
  EXPECT_EQ(worker.status, 1);
  EXPECT_NE(test::ReadFile(dir / "var/lib/quillomar/worker.log").find(dir.path()), std::string::npos);

  // The copy-files step prints only the failure's text; the copied-files step lists nothing.
  auto copy = RunProgram({BuiltProgram("quillomar"), "-copy-files"}, env, "\n  \n");
  EXPECT_EQ(copy.status, 1);
  EXPECT_EQ(copy.out, "clipboard: no files to put on it\n");
  auto copied = RunProgram({BuiltProgram("quillomar"), "-copied-files"}, env);
  EXPECT_EQ(copied.status, 0);
  EXPECT_EQ(copied.out, "");
}

}  // namespace
}  // namespace qm::app
