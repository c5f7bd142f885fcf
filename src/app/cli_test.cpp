// The executable itself, run as a user would run it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::app
