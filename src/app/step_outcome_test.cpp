// The pair that carries an elevated step's outcome to its caller: what logOutcome ends the
// setup log with is what the caller reads back.
#include "app/step_outcome.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "app/setup_log.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "support/process.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

class StepOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(platform::kRootVariable, dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv(platform::kRootVariable); }
  static std::string logPath() { return fs::path(*config::MachinePath()).parent_path().string() + "/setup.log"; }
  test::TempDir dir_;
};

TEST_F(StepOutcomeTest, TheFailureIsTheLastErrorLineOfTheSetupLog) {
  EXPECT_EQ(setupError().Message(), "it did not complete");  // no log at all
  const std::string log = logPath();
  fs::create_directories(fs::path(log).parent_path());
  struct Case {
    const char* log;
    const char* want;
  } cases[] = {
      {"", "it did not complete"},
      {"2024/05/01 10:00:00 installing to /opt/Quillomar\n2024/05/01 10:00:01 installed\n", "it did not complete"},
      {"2024/05/01 10:00:00 installing to /opt/Quillomar\n2024/05/01 10:00:01 error:  the copy is in use  \n\n",
       "the copy is in use"},
      {"2024/05/01 10:00:00 error: first\n2024/05/01 10:00:01 error: second\n2024/05/01 10:00:02 more\n", "second"},
      {"2024/05/01 10:00:00 error: \n", "it did not complete"},  // the trimmed text ends in "error:"
      {"error: no date\r\n", "no date"},
      {"2024/05/01 10:00:00 an error:without a blank\n", "it did not complete"},
  };
  for (const Case& c : cases) {
    test::WriteFile(log, c.log);
    EXPECT_EQ(setupError().Message(), c.want) << c.log;
  }
}

// Each way a step ends, written as a step writes its log (truncated as it begins, dated lines),
// and read back as the caller that waited reads it; an earlier step's failure never counts.
TEST_F(StepOutcomeTest, WhatAStepWritesIsWhatItsCallerReads) {
  struct Case {
    const char* name;
    Error outcome;
    const char* done;
    std::optional<std::string> failure;  // what the caller reads as the failure
    bool installed;                      // whether the caller reads the log as ending "installed"
  } cases[] = {
      {"installed", Error(), kInstalledLine, std::nullopt, true},
      {"removed, with no line of its own", Error(), nullptr, std::nullopt, false},
      {"failed", Error::New("the copy is in use"), kInstalledLine, "the copy is in use", false},
      {"failed with an error: in its text", Error::New("cannot read error: log"), nullptr, "cannot read error: log",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(logPath()).parent_path());
    test::WriteFile(logPath(), "2024/05/01 10:00:00 error: an earlier step's failure\n");
    const SetupLogMark before = markSetupLog();
    SetupLogger l = setupLoggerHere();
    l.log("installing to %s", "/opt/Quillomar");
    EXPECT_EQ(logOutcome(l.log, c.outcome, c.done).Message(), c.outcome.Message());
    l.close();

    const LoggedOutcome read = readOutcome();
    EXPECT_EQ(read.failure, c.failure);
    EXPECT_EQ(read.EndsWith(kInstalledLine), c.installed) << read.last;
    EXPECT_EQ(setupError().Message(), c.failure.value_or("it did not complete"));
    EXPECT_FALSE(markSetupLog() == before);
    // A step that ended with a status of its own is its log's failure; one a signal ended is not.
    EXPECT_EQ(stepFailure(before, 1).Message(), c.failure.value_or("it did not complete"));
    EXPECT_EQ(stepFailure(before, 128 + 9).Message(), "it did not complete");
  }
  // A step that never got to its log leaves the earlier one's failure unread.
  test::WriteFile(logPath(), "2024/05/01 10:00:00 error: an earlier step's failure\n");
  const SetupLogMark before = markSetupLog();
  EXPECT_TRUE(markSetupLog() == before);
  EXPECT_EQ(stepFailure(before, 1).Message(), "it did not complete");
}

}  // namespace
}  // namespace qm::app
