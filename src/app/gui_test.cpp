#include "app/gui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/settings_cli.h"
#include "config/config.h"
#include "config/paths.h"
#include "core/app.h"
#include "platform/folders.h"
#include "platform/services/services.h"
#include "support/eventually.h"
#include "support/process.h"
#include "ui/kit/theme.h"

namespace qm::app {
namespace {

InstallLookup lookup(bool located, bool hasInstall, const std::string& installedVersion, bool isInstalledCopy) {
  InstallLookup l;
  l.RegisteredOrDefaultPaths = [located]() -> Result<setup::Paths> {
    if (!located) return Error::New("no program files folder");
    setup::Paths p;
    p.Dir = "/opt/Quillomar";
    return p;
  };
  l.Registered = [=](const setup::Paths&) -> std::optional<setup::Info> {
    if (!hasInstall) return std::nullopt;
    return setup::Info{installedVersion, "/opt/Quillomar"};
  };
  l.IsInstalledCopy = [=](const setup::Paths&, const std::string&) { return isInstalledCopy; };
  return l;
}

TEST(InstallOffer, FollowsTheInstallationAndTheVersion) {
  struct Case {
    const char* what;
    bool located, hasInstall;
    const char* installed;
    bool isCopy;
    bool offer;
  } cases[] = {
      {"the layout cannot be located", false, false, "", false, false},
      {"nothing installed", true, false, "", false, true},
      {"the same version installed", true, true, "0.2.7", false, false},
      {"another version installed", true, true, "0.2.6", false, true},
      {"a version text that differs only in form", true, true, "0.2.7.0", false, true},
      {"this is the installed copy", true, true, "0.2.6", true, false},
  };
  for (const Case& c : cases) {
    auto [offer, st] = inspectSetup("/home/u/quillomar", "0.2.7", lookup(c.located, c.hasInstall, c.installed, c.isCopy));
    EXPECT_EQ(offer, c.offer) << c.what;
    if (c.located) {
      EXPECT_EQ(st.paths.Dir, "/opt/Quillomar") << c.what;
    }
  }
}

TEST(InstallOffer, WhenTheInstallerWindowComesFirst) {
  struct Case {
    const char* what;
    bool offer, setup, dismissed;
    const char* connect;
    const char* config;
    bool show;
  } cases[] = {
      {"offer, nothing else", true, false, false, "", "", true},
      {"no offer, even with -setup", false, true, false, "", "", false},
      {"dismissed", true, false, true, "", "", false},
      {"dismissed, but -setup forces it", true, true, true, "", "", true},
      {"-connect given", true, false, false, "Office", "", false},
      {"-config given", true, false, false, "", "/tmp/c.json", false},
      {"-setup with -connect", true, true, false, "Office", "", true},
  };
  for (const Case& c : cases) {
    Flags f;
    f.setup = c.setup;
    f.connect = c.connect;
    f.config = c.config;
    EXPECT_EQ(showInstaller(c.offer, f, c.dismissed), c.show) << c.what;
  }
}

class PerUser : public ::testing::Test {
 protected:
  void SetUp() override { setenv(platform::kRootVariable, root_.path().c_str(), 1); }
  void TearDown() override {
    unsetenv(platform::kRootVariable);
    ui::SetDark(false);
  }
  test::TempDir root_;
};

TEST_F(PerUser, TheNoSetupMarkerSitsBesideThePerUserSettings) {
  auto [path, found] = setupMarker();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(*config::DefaultPath()).parent_path());
  EXPECT_EQ(std::filesystem::path(path).filename(), "no-setup");
  EXPECT_FALSE(found);
  EXPECT_FALSE(setupDismissed());

  writeSetupMarker();
  EXPECT_TRUE(setupMarker().second);
  EXPECT_TRUE(setupDismissed());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PerUser, ThePicturesOfSavedComputersLiveBesideThePerUserSettings) {
  const std::string want = (std::filesystem::path(*config::DefaultPath()).parent_path() / "previews").string();
  core::AppOptions o;
  o.Path = *config::DefaultPath();
  auto perUser = core::App::NewWithOptions(o);
  ASSERT_TRUE(perUser.ok()) << perUser.error().Message();
  EXPECT_EQ(previewsFolder(**perUser), want);
  if (geteuid() != 0) GTEST_SKIP() << "the machine-wide settings need administrator rights";
  o.Path = *config::MachinePath();
  o.Machine = true;
  auto machine = core::App::NewWithOptions(o);
  ASSERT_TRUE(machine.ok()) << machine.error().Message();
  EXPECT_EQ(previewsFolder(**machine), want);  // also while the machine-wide file is active
}

TEST_F(PerUser, TheSavedThemeIsSetBeforeAnyWindow) {
  auto user = config::LoadScoped(*config::DefaultPath(), false);
  ASSERT_TRUE(user.config);
  ASSERT_FALSE(user.config->SetTheme("dark"));
  Flags none;
  ApplySavedTheme(none);
  EXPECT_TRUE(ui::Dark());

  // -config names another file, whose own choice counts.
  const std::string other = root_ / "other.json";
  auto o = config::LoadScoped(other, false);
  ASSERT_TRUE(o.config);
  ASSERT_FALSE(o.config->SetTheme("light"));
  Flags withConfig;
  withConfig.config = other;
  ApplySavedTheme(withConfig);
  EXPECT_FALSE(ui::Dark());

  // An unreadable -config file counts as light.
  withConfig.config = root_ / "missing.json";
  ui::SetDark(true);
  ApplySavedTheme(withConfig);
  EXPECT_FALSE(ui::Dark());
}

// The window's service operations run the named program elevated with the step's flag; as
// root the elevation runs it at once, so a program that records its arguments shows what ran.
TEST_F(PerUser, ServiceOperationsRunTheProgramElevatedWithTheirStep) {
  if (geteuid() != 0) GTEST_SKIP() << "the elevation of a standard user asks the service manager";
  const std::string record = root_ / "ran.txt", program = root_ / "program.sh";
  test::WriteFile(program, "#!/bin/sh\necho \"$*\" >> " + record + "\n");
  ::chmod(program.c_str(), 0755);
  core::AppOptions ao;
  ao.Path = root_ / "settings.json";
  auto app = core::App::NewWithOptions(std::move(ao));
  ASSERT_TRUE(app.ok()) << app.error().Message();
  ui::ServiceOps ops = serviceOps(**app, program, "");
  EXPECT_TRUE(ops.Supported);
  // No service manager runs and nothing is installed: the queries say so.
  EXPECT_EQ(ops.Installed().value_or(true), false);
  EXPECT_EQ(ops.Running().value_or(true), false);

  struct Case {
    const char* step;
    std::function<Error()> op;
  } cases[] = {{"-install-service", ops.Install}, {"-uninstall-service", ops.Uninstall}};
  std::string want;
  for (const Case& c : cases) {
    ASSERT_FALSE(c.op()) << c.step;
    want += std::string(c.step) + "\n";
    EXPECT_TRUE(test::Eventually([&] { return test::ReadFile(record) == want; })) << test::ReadFile(record);
  }
  // Switching a service that is not there is refused as such, without elevating (by the
  // service manager that root's start starts: the program's own role).
  platform::SetServiceManagerCommand([] { return std::vector<std::string>{test::BuiltProgram("quillomar"), "-service-manager"}; });
  EXPECT_EQ(ops.Start().Message(), "the background service is not installed");
  EXPECT_EQ(ops.Stop().Message(), "the background service is not installed");
  EXPECT_FALSE(ops.Restart());  // nothing runs: nothing to restart
  // A change of the per-user settings is saved here, never handed over.
  ASSERT_FALSE(ops.SaveSettings(config::Change{std::string("another password"), false}));
  EXPECT_EQ((*app)->Cfg->Password(), "another password");
  auto reread = config::LoadScoped(root_ / "settings.json", false);
  ASSERT_TRUE(reread.config);
  EXPECT_FALSE(reread.config->AllowInput());
  EXPECT_EQ(test::ReadFile(record), want);
  (*app)->Close();
  if (auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess, false); m.ok()) (void)(*m)->Shutdown();
  platform::SetServiceManagerCommand(nullptr);
}

// A window started with -config keeps that file for the steps it runs elevated and the
// programs it starts: as an absolute path, which holds in another working folder too.
TEST_F(PerUser, AWindowsOwnSettingsFileGoesWithTheServiceItInstalls) {
  if (geteuid() != 0) GTEST_SKIP() << "the elevation of a standard user asks the service manager";
  const std::string record = root_ / "ran.txt", program = root_ / "program.sh";
  test::WriteFile(program, "#!/bin/sh\necho \"$*\" >> " + record + "\n");
  ::chmod(program.c_str(), 0755);
  core::AppOptions ao;
  ao.Path = root_ / "mine.json";
  auto app = core::App::NewWithOptions(std::move(ao));
  ASSERT_TRUE(app.ok()) << app.error().Message();
  ui::ServiceOps ops = serviceOps(**app, program, "", keptConfig(root_ / "mine.json"));
  ASSERT_FALSE(ops.Install());
  EXPECT_TRUE(test::Eventually([&] { return test::ReadFile(record) == "-install-service -config " + (root_ / "mine.json") + "\n"; }))
      << test::ReadFile(record);
  (*app)->Close();
}

TEST(KeptConfig, IsAbsoluteAndPlain) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string given, kept;
  } cases[] = {{"", ""}, {"/etc/q/mine.json", "/etc/q/mine.json"}, {"mine.json", cwd + "/mine.json"},
               {"./a/../mine.json", cwd + "/mine.json"}, {"/x/./y/../mine.json", "/x/mine.json"}};
  for (const Case& c : cases) EXPECT_EQ(keptConfig(c.given), c.kept) << c.given;
  EXPECT_EQ(configArgs(""), std::vector<std::string>{});
  EXPECT_EQ(configArgs("/x/mine.json"), (std::vector<std::string>{"-config", "/x/mine.json"}));
}

TEST(OwnPath, IsThisExecutable) {
  std::string p = ownExecutable();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(std::filesystem::path(p).filename(), "app_test");
}

}  // namespace
}  // namespace qm::app
