#include "app/install_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.h"

namespace qm::app {
namespace {

TEST(InstallPlan, TheFolderTheStartMenuAndWhetherTheFolderIsCustom) {
  // A standard user's own temporary folder fails the rule for the folders above one's own.
  if (geteuid() != 0) GTEST_SKIP() << "the folders above a folder of one's own must be root's";
  test::TempDir dir;
  const std::string def = "/opt/Quillomar", elsewhere = dir / "Apps/Quillomar";
  struct Case {
    const char* what;
    bool installed;
    std::string installedDir;
    bool shortcut;
    std::string requested;
    std::optional<bool> wish;
    std::string want;  // "target startMenu custom", or the failure
  } cases[] = {
      {"a new installation", false, "", false, "", std::nullopt, def + " 1 0"},
      {"a new installation without the entry", false, "", false, "", false, def + " 0 0"},
      {"a new one into a folder of one's own", false, "", false, elsewhere, std::nullopt, elsewhere + " 1 1"},
      {"blanks and dot elements", false, "", false, "  " + dir.path() + "/x/../Apps/Quillomar/ ", true,
       elsewhere + " 1 1"},
      {"the default folder spelt otherwise is the default", false, "", false, "/opt//Quillomar/.", std::nullopt,
       def + " 1 0"},
      {"the default folder in other letters is another one", false, "", false, "/OPT/quillomar/", std::nullopt,
       "/OPT/quillomar 1 1"},
      {"a folder CheckDir refuses", false, "", false, "Apps/Quillomar", std::nullopt,
       "give the folder in full, starting with /, such as /opt/Quillomar"},
      {"a whole drive", false, "", false, " / ", std::nullopt, "choose a folder, not a whole drive"},
      {"a reinstallation keeps the entry", true, def, true, "", std::nullopt, def + " 1 0"},
      {"a reinstallation keeps leaving it out", true, def, false, "", std::nullopt, def + " 0 0"},
      {"a reinstallation with a wish", true, def, false, "", true, def + " 1 0"},
      {"installed elsewhere, no folder asked", true, elsewhere, true, "", std::nullopt, elsewhere + " 1 1"},
      {"installed elsewhere, that folder spelt otherwise", true, elsewhere, true,
       dir.path() + "/Apps/./Quillomar/", std::nullopt, elsewhere + " 1 1"},
      {"installed elsewhere, that folder in other letters", true, elsewhere, true, dir.path() + "/APPS/quillomar",
       std::nullopt,
       "Quillomar is already installed in " + elsewhere + ". Remove it first to install it somewhere else"},
      {"installed elsewhere, another folder asked", true, elsewhere, true, def, std::nullopt,
       "Quillomar is already installed in " + elsewhere + ". Remove it first to install it somewhere else"},
  };
  for (const Case& c : cases) {
    auto p = planInstall(def, "0.2.6", c.installedDir, c.installed, c.shortcut, c.requested, c.wish);
    std::string got = p.ok() ? p->Target + " " + (p->StartMenu ? "1" : "0") + " " + (p->Custom ? "1" : "0")
                             : p.error().Message();
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace qm::app
