// Installing and removing the program as the real executable does it: a portable copy (beside
// the service manager's program) in a root-owned folder below each test's own root, run as root
// and as a real standard user (the test account), the service manager as the root process that
// also answers the administrator prompt and whose start stands for the computer's restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/gui.h"
#include "app/machine_identity.h"
#include "app/setup_cli.h"
#include "app/setup_window_ops.h"
#include "app/step_outcome.h"
#include "base/format.h"
#include "config/paths.h"
#include "e2e/setup/program_setup.h"
#include "logo/logo.h"
#include "logo/raster.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/services/elevation.h"
#include "platform/services/services.h"
#include "platform/system/dataprotect.h"
#include "platform/system/files.h"
#include "platform/system/registry.h"
#include "platform/system/restart.h"
#include "platform/system/shortcut.h"
#include "service/control.h"
#include "service/install.h"
#include "setup/setup.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/service_root.h"
#include "support/testuser.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;
using test::names;
using test::ProgramSetup;

TEST_F(ProgramSetup, APortableCopyInstallsItselfAndTheInstalledCopyRefreshesItsEntries) {
  auto r = run({"-install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "installing to " + paths_.Dir + "\ninstalled\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"installing to " + paths_.Dir, "installed"}));
  EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(portable_));
  EXPECT_EQ(test::ListTree(paths_.Dir), std::vector<std::string>{"quillomar"});
  const std::string entry = ReadFile(root_ + "/usr/share/applications/Quillomar.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + paths_.Exe() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nName=Quillomar\n"), std::string::npos) << entry;
  EXPECT_EQ(value("InstallLocation"), paths_.Dir);
  EXPECT_EQ(value("DisplayVersion"), "0.2.7");
  EXPECT_EQ(value("QuietUninstallString"), "\"" + paths_.Exe() + "\" -uninstall -quiet");
  // The installed copy is what -version runs now.
  EXPECT_EQ(run({"-version"}, paths_.Exe()).out, "quillomar 0.2.7\n");

  // From the installed copy: nothing is copied; the entry and the registration come back.
  const ino_t installed = inode(paths_.Exe());
  ASSERT_TRUE(fs::remove(paths_.Shortcut));
  ASSERT_FALSE((*platform::RegKey::Open(paths_.RegRoot, paths_.RegPath))->SetString("DisplayVersion", "0.0.1"));
  r = run({"-install"}, paths_.Exe());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(inode(paths_.Exe()), installed);
  EXPECT_EQ(value("DisplayVersion"), "0.2.7");
  // The entry is kept as it is now (absent) unless asked for.
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  ASSERT_EQ(run({"-install", "-start-menu"}, paths_.Exe()).status, 0);
  EXPECT_TRUE(fs::exists(paths_.Shortcut));
  ASSERT_EQ(run({"-install"}, paths_.Exe()).status, 0);
  EXPECT_TRUE(fs::exists(paths_.Shortcut));
  ASSERT_EQ(run({"-install", "-no-start-menu"}, paths_.Exe()).status, 0);
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
}

// The menus show the brand mark for the entry: drawn by the program's own rasteriser when it
// installs, in every size of the icon theme, and taken away with the entry.
TEST_F(ProgramSetup, TheEntrysIconIsTheBrandMarkAndGoesWithTheEntry) {
  ASSERT_EQ(run({"-install"}).status, 0);
  const std::string entry = ReadFile(paths_.Shortcut);
  EXPECT_NE(entry.find("\nIcon=quillomar\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nCategories=Network;RemoteAccess;\n"), std::string::npos) << entry;
  // The class every window of the program carries, so that a taskbar matches them to the entry.
  EXPECT_NE(entry.find("\nStartupWMClass=Quillomar\n"), std::string::npos) << entry;
  auto v = test::RunProgram({"/usr/bin/desktop-file-validate", paths_.Shortcut});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_EQ(v.out + v.err, "");
  const auto& mark = logo::Get();
  ASSERT_TRUE(mark.ok());
  auto icon = [&](int px) { return root_ + Format("/usr/share/icons/hicolor/%dx%d/apps/quillomar.png", px, px); };
  for (int px : platform::kIconSizes) {
    const std::string png = ReadFile(icon(px));
    int w = 0, h = 0, n = 0;
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                  static_cast<int>(png.size()), &w, &h, &n, 4);
    ASSERT_NE(pixels, nullptr) << px;
    auto want = logo::Raster(mark->WithBacking(), px, mark->Size);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(w, px);
    EXPECT_EQ(h, px);
    EXPECT_TRUE(std::vector<uint8_t>(pixels, pixels + size_t(w) * h * 4) == want->RGBA) << px;
    stbi_image_free(pixels);
  }
  ASSERT_EQ(run({"-uninstall", "-quiet"}).status, 0);
  for (int px : platform::kIconSizes) EXPECT_FALSE(fs::exists(icon(px))) << px;
}

TEST_F(ProgramSetup, AnotherFolderWhileInstalledIsRefusedWithNothingChangedAnotherSpellingOfItPasses) {
  ASSERT_EQ(run({"-install"}).status, 0);
  const std::string before = ReadFile(paths_.Exe());
  const std::string elsewhere = root_ + "/srv/Quillomar";
  auto r = run({"-install", "-dir", elsewhere});
  EXPECT_EQ(r.status, 1);
  const std::string text = "Quillomar is already installed in " + paths_.Dir +
                           ". Remove it first to install it somewhere else";
  EXPECT_EQ(r.out, "error: " + text + "\n");
  EXPECT_EQ(logLines(), std::vector<std::string>{"error: " + text});
  EXPECT_EQ(app::setupError().Message(), text);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(value("InstallLocation"), paths_.Dir);

  r = run({"-install", "-dir", paths_.Dir + "/./"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "installing to " + paths_.Dir + "\ninstalled\n");
  EXPECT_EQ(ReadFile(paths_.Exe()), before);
  // Other letters name another folder here, which the installation would have gone into.
  const std::string lower = root_ + "/opt/quillomar";
  r = run({"-install", "-dir", lower});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: " + text + "\n");
  EXPECT_FALSE(fs::exists(lower));
}

TEST_F(ProgramSetup, InstallingWhileTheInstalledCopyRunsSetsItAsideUntilTheRestart) {
  ASSERT_EQ(run({"-install"}).status, 0);
  const ino_t old = inode(paths_.Exe());
  hold(paths_.Exe());
  // A newer portable copy (one more byte at its end still runs the same).
  { std::ofstream(portable_, std::ios::app) << '\n'; }
  auto r = run({"-install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(portable_));
  std::vector<std::string> files = test::ListTree(paths_.Dir);
  ASSERT_EQ(files.size(), 2u);
  const std::string aside = paths_.Dir + "/" + files[1];
  EXPECT_EQ(files[1].rfind("quillomar.old-", 0), 0u);
  EXPECT_EQ(inode(aside), old);
  EXPECT_TRUE(platform::FileInUse(aside));
  EXPECT_EQ(platform::PendingRestartDeletes(), std::vector<std::string>{aside});

  // Without a running copy the same installation just replaces the file.
  holder_->Kill();
  holder_->Wait();
  holder_.reset();
  restart();
  EXPECT_EQ(test::ListTree(paths_.Dir), std::vector<std::string>{"quillomar"});
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
  const ino_t now = inode(paths_.Exe());
  ASSERT_EQ(run({"-install"}).status, 0);
  EXPECT_NE(inode(paths_.Exe()), now);
  EXPECT_EQ(test::ListTree(paths_.Dir), std::vector<std::string>{"quillomar"});
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
}

TEST_F(ProgramSetup, ACustomFolderIsProtectedOnEveryInstallationTheDefaultOneNever) {
  const std::string custom = root_ + "/srv/Apps/Quillomar";
  auto grant = [&](const std::string& folder) {
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(test::RunProgram({"/usr/bin/setfacl", "-m", "u:" + user_->name + ":rwx", folder}).status, 0);
    ASSERT_EQ(canWrite(folder), "written");
    fs::remove(folder + "/planted");
  };
  fs::create_directories(custom);
  fs::permissions(root_ + "/srv", fs::perms(0755));
  grant(custom);
  auto r = run({"-install", "-dir", custom});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "installing to " + custom + "\ninstalled\n");
  EXPECT_EQ(canWrite(custom), "Permission denied");
  EXPECT_EQ(value("InstallLocation"), custom);
  EXPECT_EQ(ReadFile(root_ + "/usr/share/applications/Quillomar.desktop").find("Path=" + custom + "\n") !=
                std::string::npos,
            true);
  // Loosened again, it is protected again by the next installation (which goes where it is).
  grant(custom);
  ASSERT_EQ(run({"-install"}).status, 0);
  EXPECT_EQ(canWrite(custom), "Permission denied");
  struct stat st{};
  ASSERT_EQ(stat((custom + "/quillomar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(run({"-uninstall", "-quiet"}).status, 0);
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(custom); }, 60s));

  // The default folder is never changed that way.
  fs::create_directories(paths_.Dir);
  grant(paths_.Dir);
  ASSERT_EQ(run({"-install"}).status, 0);
  EXPECT_EQ(canWrite(paths_.Dir), "written");
}

TEST_F(ProgramSetup, TheServiceIsRemovedOrRepointedAndStartedAgainOnlyWhenItRan) {
  auto config = [] {
    auto s = service::openService(platform::kServiceQueryConfig);
    return s.ok() ? s->service->QueryConfig().value_or(platform::ServiceConfig{}).BinaryPath : std::string("(none)");
  };
  auto running = [] { return service::Running().value_or(false); };
  // The service of a copy that is not installed.
  ASSERT_EQ(run({"-install-service"}).status, 0);
  ASSERT_EQ(config(), service::binaryPath(portable_));
  ASSERT_TRUE(running());

  auto r = run({"-install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("This computer")),
            "stopping the background service\ninstalling to " + paths_.Dir +
                "\npointing the background service at the installed copy\ninstalled\n");
  EXPECT_EQ(config(), service::binaryPath(paths_.Exe()));
  EXPECT_TRUE(running());
  // The service keeps this computer reachable: the identity is shown (grouped), not logged.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("This computer is reachable even when signed out\\.\n"
                                                  "  ID:        [0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5}\n"
                                                  "  Password:  \\S+\n$")))
      << r.out;
  EXPECT_EQ(ReadFile(log_).find("Password"), std::string::npos);

  ASSERT_FALSE(service::StopWait(15s));
  r = run({"-install"}, paths_.Exe());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(running());  // it did not run, so it stays stopped
  EXPECT_TRUE(service::Installed().value_or(false));
  r = run({"-install", "-with-service"}, paths_.Exe());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(running());  // asked for: started

  // A failed copy after the service was stopped starts it again.
  fs::create_directories(paths_.Dir + "/quillomar.new/in-the-way");
  r = run({"-install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "stopping the background service\ninstalling to " + paths_.Dir + "\nerror: remove " + paths_.Dir +
                       "/quillomar.new: Is a directory\n");
  EXPECT_EQ(app::setupError().Message(), "remove " + paths_.Dir + "/quillomar.new: Is a directory");
  EXPECT_TRUE(running());
  EXPECT_EQ(config(), service::binaryPath(paths_.Exe()));
  fs::remove_all(paths_.Dir + "/quillomar.new");

  r = run({"-install", "-without-service"}, paths_.Exe());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("removing the background service\n"), std::string::npos) << r.out;
  EXPECT_FALSE(service::Installed().value_or(true));
  EXPECT_EQ(r.out.find("This computer is reachable"), std::string::npos);

  // And a fresh one for the installed copy.
  r = run({"-install", "-with-service"}, paths_.Exe());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("installing the background service\ninstall: granted start/stop to signed-in users\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(config(), service::binaryPath(paths_.Exe()));
  EXPECT_TRUE(running());
}

// The service's own checks are made before the first change; a step that fails after the copy
// says what was installed and what was not.
TEST_F(ProgramSetup, TheServiceStepIsCheckedFirstAndALaterFailureSaysWhatWasInstalled) {
  // A folder above the target that others may change: the service, and the service manager that
  // the same program is, could never run from there, so nothing is installed at all.
  const std::string above = fs::path(paths_.Dir).parent_path().string();
  ASSERT_EQ(chmod(above.c_str(), 0777), 0);
  auto r = run({"-install", "-with-service"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("error: " + above + " can be changed by others than the administrators (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("), so the background service cannot run from " + paths_.Dir + "\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(paths_.Exe()));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  EXPECT_FALSE(service::Installed().value_or(true));

  // The settings the service is made from cannot be read: the program is in place, the service
  // is not, and the failure says both.
  ASSERT_EQ(chmod(above.c_str(), 0755), 0);
  const std::string mine = *config::DefaultPath();
  fs::create_directories(fs::path(mine).parent_path());
  test::WriteFile(mine, "{ not settings");
  r = run({"-install", "-with-service"});
  EXPECT_EQ(r.status, 1);
  const std::string prefix = "Quillomar was installed in " + paths_.Dir + ", but the background service was not installed: ";
  EXPECT_NE(r.out.find("installing the background service\nerror: " + prefix), std::string::npos) << r.out;
  EXPECT_EQ(app::setupError().Message().rfind(prefix, 0), 0u) << app::setupError().Message();
  EXPECT_TRUE(ReadFile(paths_.Exe()) == ReadFile(portable_));
  EXPECT_EQ(value("InstallLocation"), paths_.Dir);
  EXPECT_FALSE(service::Installed().value_or(true));
}

TEST_F(ProgramSetup, TheInstalledCopyRemovesItselfThroughATemporaryCopyThatOutlivesIt) {
  ASSERT_EQ(run({"-install"}).status, 0);
  auto r = run({"-uninstall", "-quiet"}, paths_.Exe());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "removing the background service\nremoving " + paths_.Dir + "\nQuillomar has been removed.\n");
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  // The temporary copy deletes the folder once the removing process has ended, and so has the
  // service manager, which ran the installed program too; then it deletes itself. Nothing is
  // left, nor left to the restart, and nothing runs the program.
  const std::string temp = root_ + "/run/quillomar";
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(paths_.Dir); }, 60s)) << test::ListTree(paths_.Dir).size();
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(temp); }, 60s)) << test::ListTree(temp).size();
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
  EXPECT_FALSE(platform::ServiceManagerPid());

  r = run({"-uninstall", "-quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: Quillomar is not installed on this computer\n");
}

TEST_F(ProgramSetup, RemovingDataTakesTheSettingsFoldersNamedQuillomar) {
  ASSERT_EQ(run({"-install"}).status, 0);
  ASSERT_EQ(run({"-show-identity", "-config", machine_, "-machine"}).status, 0);  // the machine-wide settings
  const std::string mine = *config::DefaultPath();
  fs::create_directories(fs::path(mine).parent_path());
  test::WriteFile(mine, "{}");
  auto r = run({"-uninstall", "-quiet", "-remove-data"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("deleting settings\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(fs::path(machine_).parent_path()));  // with its setup.log
  EXPECT_FALSE(fs::exists(fs::path(mine).parent_path()));
  EXPECT_TRUE(fs::exists(root_ + "/var/lib"));
}

// "Also delete this computer's ID, password and saved computers" asked for by a standard user:
// the elevated run removes the machine's data and that user's, as that user, and root's own
// per-user data stay. The keys that sealed the settings go with them.
TEST_F(ProgramSetup, AStandardUsersRemovalWithDataTakesTheirsAndTheMachinesNeverRootsOwn) {
  ASSERT_EQ(run({"-install"}).status, 0);
  ASSERT_EQ(run({"-show-identity", "-config", machine_, "-machine"}).status, 0);
  const std::string userHome = root_ + "/home/" + user_->name;
  const std::string rootsSettings = *config::DefaultPath(), rootsKeys = fs::path(*platform::UserKeyPath()).parent_path();
  ASSERT_EQ(run({"-show-identity", "-config", rootsSettings}).status, 0);  // root's own settings and key
  ASSERT_EQ(run({"-show-identity", "-config", userHome + "/.config/quillomar/config.json"}, "", true).status, 0);
  const std::string machineKeys = fs::path(*platform::MachineKeyPath()).parent_path();
  for (const std::string& p : {rootsSettings, rootsKeys, userHome + "/.config/quillomar/config.json",
                               userHome + "/.local/share/quillomar-protect", machine_, machineKeys}) {
    ASSERT_TRUE(fs::exists(p)) << p;
  }
  const std::string rootsOwn = ReadFile(rootsSettings);

  policy(user_->name + " approve\n");
  std::string seen = test::AsUser(*user_, [&] {
    Error e = app::elevated(portable_, {"-uninstall", "-quiet", "-remove-data"});
    return e ? e.Message() : std::string("removed");
  });
  EXPECT_EQ(seen, "removed");
  EXPECT_FALSE(fs::exists(fs::path(machine_).parent_path()));
  EXPECT_FALSE(fs::exists(machineKeys));
  EXPECT_FALSE(fs::exists(userHome + "/.config/quillomar"));
  EXPECT_FALSE(fs::exists(userHome + "/.local/share/quillomar-protect"));
  EXPECT_TRUE(fs::exists(userHome + "/.config"));
  EXPECT_EQ(ReadFile(rootsSettings), rootsOwn);
  EXPECT_TRUE(fs::exists(rootsKeys));

  // Root's own removal with data takes root's.
  ASSERT_EQ(run({"-install"}).status, 0);
  auto r = run({"-uninstall", "-quiet", "-remove-data"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(fs::path(rootsSettings).parent_path()));
  EXPECT_FALSE(fs::exists(rootsKeys));
}

// Whose per-user data a removal with data takes is known from the process that asked, never
// from variables alone: run from a root shell that kept a user's environment (su without -),
// naming that user, it takes root's own as any removal run by root does; run for a user whose
// asking program has gone before it began, it takes nobody's and says so.
TEST_F(ProgramSetup, ARemovalWithDataTakesRootsOwnFromAKeptEnvironmentAndNobodysWhenTheAskerHasGone) {
  const std::string userHome = root_ + "/home/" + user_->name;
  const std::string theirs = userHome + "/.config/quillomar/config.json";
  const std::string rootsSettings = *config::DefaultPath();
  const std::string kept = "the settings of the user who asked were kept, because it could not be confirmed which "
                           "user asked for this step\n";
  struct Case {
    const char* name;
    const char* variable;
    bool orphaned;
  } cases[] = {
      {"the manager's variable, kept by a root shell", platform::kElevationRequesterVariable, false},
      {"pkexec's variable, kept by a root shell", platform::kPkexecRequesterVariable, false},
      {"the manager's variable, the asker gone", platform::kElevationRequesterVariable, true},
      {"pkexec's variable, the asker gone", platform::kPkexecRequesterVariable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run({"-install"}).status, 0);
    ASSERT_EQ(run({"-show-identity", "-config", machine_, "-machine"}).status, 0);
    ASSERT_EQ(run({"-show-identity", "-config", rootsSettings}).status, 0);
    ASSERT_EQ(run({"-show-identity", "-config", theirs}, "", true).status, 0);
    const std::string theirsBefore = ReadFile(theirs);
    const std::map<std::string, std::string> env{{c.variable, std::to_string(user_->uid)}};
    const std::vector<std::string> argv{portable_, "-uninstall", "-quiet", "-remove-data"};
    std::string out;
    if (c.orphaned) {
      auto r = test::RunOrphaned(argv, env);
      if (!r.adopted) continue;  // a process above this test took it in: no asker has gone
      out = r.out;
    } else {
      auto r = test::RunProgram(argv, env, "", 120s);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      out = r.out;
    }
    EXPECT_NE(out.find("Quillomar has been removed."), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(fs::path(machine_).parent_path()));
    // The user's are theirs to remove in every case here.
    EXPECT_EQ(ReadFile(theirs), theirsBefore);
    if (c.orphaned) {
      EXPECT_NE(out.find(kept), std::string::npos) << out;
      EXPECT_TRUE(fs::exists(rootsSettings));
    } else {
      EXPECT_EQ(out.find(kept), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(rootsSettings));
    }
  }
}

// Only this run's lines of the setup log count: an earlier run's failure is never shown for a
// run that wrote nothing, and a run that was killed did not complete, whatever it wrote.
TEST_F(ProgramSetup, TheFailureShownIsThisRunsOnly) {
  auto r = run({"-install", "-dir", "Apps/Quillomar"});
  ASSERT_EQ(r.status, 1);
  ASSERT_EQ(app::setupError().Message(), "give the folder in full, starting with /, such as /opt/Quillomar");
  policy(user_->name + " approve\n");
  const std::string killed = portableDir_ + "/killed-step";
  test::WriteFile(killed, "#!/bin/sh\necho '2024/05/01 10:00:00 error: half of a step' > '" + log_ +
                              "'\nkill -9 $$\n");
  ASSERT_EQ(chmod(killed.c_str(), 0755), 0);
  std::string seen = test::AsUser(*user_, [&] {
    // A flag this version does not know: the run ends before it opens its log.
    Error nothing = app::elevated(portable_, {"-install", "-no-such-flag"});
    Error signalled = app::elevated(killed, {});
    return nothing.Message() + " | " + signalled.Message();
  });
  EXPECT_EQ(seen, "it did not complete | it did not complete");
  EXPECT_EQ(app::setupError().Message(), "half of a step");  // what the log says, not what the run did
  // A run that writes its failure gives it.
  seen = test::AsUser(*user_, [&] { return app::elevated(portable_, {"-install", "-dir", "/"}).Message(); });
  EXPECT_EQ(seen, "choose a folder, not a whole drive");
}

// A service manager that takes the connection and answers nothing: whether the service is
// installed cannot be told, which is no answer either way for the steps that change it.
class DeadManager {
 public:
  explicit DeadManager(const std::string& socket) : path_(socket) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    fs::remove(path_);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    chmod(path_.c_str(), 0666);
    thread_ = std::thread([this] {
      for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(c);
    });
  }
  ~DeadManager() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    fs::remove(path_);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

TEST_F(ProgramSetup, AServiceQueryThatFailsStopsTheInstallationBeforeAnythingChanges) {
  ASSERT_EQ(run({"-show-identity", "-config", machine_, "-machine"}).status, 0);
  auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess, false);
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE((*m)->Shutdown());
  DeadManager dead(root_ + "/run/service-manager.sock");
  ASSERT_TRUE(dead.ok());
  ASSERT_FALSE(service::Installed().ok());

  const std::string custom = root_ + "/srv/Quillomar";
  fs::create_directories(root_ + "/srv");
  Error e = app::installApp(portable_, app::ServiceChoice::Want, custom, std::nullopt, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), service::Installed().error().Message());
  EXPECT_FALSE(fs::exists(custom));
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  auto r = run({"-install", "-dir", custom});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: " + e.Message() + "\n");
  EXPECT_FALSE(fs::exists(custom));
  // Nor does the installer window take the service for installed, or show an identity for it.
  auto [offer, state] = app::inspectSetup(portable_, "0.2.7", app::SystemInstallLookup());
  EXPECT_FALSE(app::setupOps(portable_, state, portable_).ServiceInstalled);
  EXPECT_FALSE(app::machineIdentity().available);
}

TEST_F(ProgramSetup, AStandardUserIsToldAdministratorRightsAreNeededAndNothingChanges) {
  auto r = run({"-install"}, "", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: administrator rights are required to install Quillomar\n");
  EXPECT_EQ(r.err, "");  // said once
  EXPECT_FALSE(fs::exists(paths_.Dir));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  EXPECT_FALSE(fs::exists(log_));

  // Elevated (the prompt approves), the installation runs as root and its failure comes back.
  policy(user_->name + " approve\n");
  std::string seen = test::AsUser(*user_, [&] {
    Error e = app::elevated(portable_, {"-install", "-dir", "Apps/Quillomar"});
    Error ok = app::elevated(portable_, {"-install", "-no-start-menu"});
    return e.Message() + " | " + (ok ? ok.Message() : "installed");
  });
  EXPECT_EQ(seen, "give the folder in full, starting with /, such as /opt/Quillomar | installed");
  EXPECT_TRUE(fs::exists(paths_.Exe()));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  policy(user_->name + " decline\n");
  seen = test::AsUser(*user_, [&] { return app::elevated(portable_, {"-install"}).Message(); });
  EXPECT_EQ(seen, "the administrator prompt was declined");

  r = run({"-uninstall", "-quiet"}, paths_.Exe(), true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: administrator rights are required to remove Quillomar\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(paths_.Exe()));
  EXPECT_EQ(value("InstallLocation"), paths_.Dir);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"installing to " + paths_.Dir, "installed"}));  // root's log kept
}

// The folder rule's refusal of a folder below `folder`, which the test user owns.
std::string usersFolderRefusal(const std::string& folder, const std::string& user) {
  return folder + " belongs to " + user +
         ", so others than the administrators could replace what is installed in it: choose a folder inside one "
         "that only the administrators can change";
}

// A standard user's ~/Apps: installed there, the user could rename the folder away and plant a
// "quillomar" of their own, which the all-users entry and the registered removal commands would
// then run as root. So it is refused before anything is made, however it is asked for.
TEST_F(ProgramSetup, RenameAndPlantAFolderInAUsersOwnIsRefusedBeforeAnythingIsMade) {
  const std::string home = root_ + "/home/" + user_->name, apps = home + "/Apps";
  ASSERT_EQ(test::AsUser(*user_, [&] { return std::string(mkdir(apps.c_str(), 0755) == 0 ? "made" : strerror(errno)); }),
            "made");
  const std::string refusal = usersFolderRefusal(apps, user_->name);
  auto r = run({"-install", "-dir", apps + "/Quillomar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: " + refusal + "\n");
  // Through the administrator prompt and from the installer window's operation, the same.
  policy(user_->name + " approve\n");
  std::string seen = test::AsUser(*user_, [&] {
    Error elevated = app::elevated(portable_, {"-install", "-dir", apps + "/Quillomar"});
    auto [offer, state] = app::inspectSetup(portable_, "0.2.7", app::SystemInstallLookup());
    Error window = app::setupOps(portable_, state, portable_).Install({apps + "/Quillomar", true, true});
    return elevated.Message() + " | " + window.Message();
  });
  EXPECT_EQ(seen, refusal + " | " + refusal);
  // Nothing to swap: no folder made, nothing registered, no entry, no service.
  EXPECT_TRUE(names(apps).empty());
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  EXPECT_FALSE(service::Installed().value_or(true));

  // The rename and the plant, as the user would do them: root finds nothing of theirs to run.
  ASSERT_EQ(test::AsUser(*user_, [&] {
              mkdir((apps + "/Quillomar").c_str(), 0755);
              test::WriteFile(apps + "/Quillomar/quillomar", "#!/bin/sh\ntouch " + root_ + "/ran-as-root\n");
              chmod((apps + "/Quillomar/quillomar").c_str(), 0755);
              return std::string("planted");
            }),
            "planted");
  EXPECT_EQ(value("QuietUninstallString"), "(no key)");
  r = run({"-uninstall", "-quiet"});
  EXPECT_EQ(r.out, "error: Quillomar is not installed on this computer\n");
  EXPECT_FALSE(fs::exists(root_ + "/ran-as-root"));
}

// A folder above that is a link into a user's folder counts as that folder.
TEST_F(ProgramSetup, ALinkOverAParentIntoAUsersFolderIsRefused) {
  const std::string home = root_ + "/home/" + user_->name, apps = home + "/Apps";
  ASSERT_EQ(test::AsUser(*user_, [&] { return std::string(mkdir(apps.c_str(), 0755) == 0 ? "made" : strerror(errno)); }),
            "made");
  fs::create_directories(root_ + "/srv");
  fs::create_symlink(apps, root_ + "/srv/apps");
  auto r = run({"-install", "-dir", root_ + "/srv/apps/Quillomar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: " + usersFolderRefusal(apps, user_->name) + "\n");
  EXPECT_TRUE(names(apps).empty());
  EXPECT_EQ(value("InstallLocation"), "(no key)");
}

// The icon theme's 48x48 folder given to a standard user, who swapped its apps folder for a
// link to a folder of root's with a quillomar.png in it: root's installation is refused before
// anything is made, naming the folder, and the file of root's is left as it was.
TEST_F(ProgramSetup, AnIconFolderOfAUsersRefusesTheInstallationBeforeAnythingIsMade) {
  const std::string theme = root_ + "/usr/share/icons/hicolor", victim = root_ + "/srv/victim";
  fs::create_directories(theme + "/48x48");
  fs::create_directories(victim);
  test::WriteFile(victim + "/quillomar.png", "root's own");
  ASSERT_EQ(chown((theme + "/48x48").c_str(), user_->uid, user_->gid), 0);
  ASSERT_EQ(test::AsUser(*user_, [&] {
              return std::string(symlink(victim.c_str(), (theme + "/48x48/apps").c_str()) == 0 ? "placed" : strerror(errno));
            }),
            "placed");
  auto r = run({"-install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: could not create the Start menu shortcut: " + theme + "/48x48 belongs to " + user_->name +
                       ": the Start menu entry and its icon go only into folders that only the administrators can "
                       "change\n");
  EXPECT_EQ(ReadFile(victim + "/quillomar.png"), "root's own");
  EXPECT_EQ(names(victim), std::vector<std::string>{"quillomar.png"});
  EXPECT_FALSE(fs::exists(paths_.Dir));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  EXPECT_EQ(value("InstallLocation"), "(no key)");
}

// A folder a standard user made in a sticky folder, holding a hard link to another user's
// notes under a name of the program's: root's installation there is refused, naming the
// entry, and the notes stay theirs and writable (owner, mode and link count as they were).
TEST_F(ProgramSetup, AnExistingFolderWithAHardLinkToAnotherUsersFileIsNotTakenOver) {
  const std::string shared = root_ + "/srv/shared", folder = shared + "/Quillomar", notes = root_ + "/srv/notes.txt";
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  test::WriteFile(notes, "theirs");
  ASSERT_EQ(chown(notes.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(notes.c_str(), 0666), 0);
  ASSERT_EQ(test::AsUser(*user_, [&] {
              if (mkdir(folder.c_str(), 0755) != 0) return std::string(strerror(errno));
              return std::string(link(notes.c_str(), (folder + "/quillomar.old-1").c_str()) == 0 ? "placed" : strerror(errno));
            }),
            "placed");
  auto looks = [](const std::string& p) {
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) return std::string("missing");
    return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " x" + std::to_string(st.st_nlink);
  };
  const std::string folderBefore = looks(folder), notesBefore = looks(notes);
  auto r = run({"-install", "-dir", folder});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: " + folder + "/quillomar.old-1 has other names too (a hard link), so Quillomar will not "
                   "take it over. Choose an empty folder, or a new one\n");
  EXPECT_EQ(looks(folder), folderBefore);
  EXPECT_EQ(looks(notes), notesBefore);
  EXPECT_EQ(names(folder), std::vector<std::string>{"quillomar.old-1"});
  EXPECT_EQ(value("InstallLocation"), "(no key)");
}

// Removal through a folder swapped by a standard user. The installation is in root_/srv/Apps,
// whose folder `owned` (srv/Apps or srv) is then given to the user, as one made where that was
// still taken; the root-only folder `victim` holds files of the program's names.
class SwappedFolder : public ProgramSetup {
 protected:
  void install(const std::string& owned) {
    custom_ = root_ + "/srv/Apps/Quillomar";
    fs::create_directories(root_ + "/srv/Apps");
    auto r = run({"-install", "-dir", custom_});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(chown(owned.c_str(), user_->uid, user_->gid), 0);
    // A set-aside copy left to the restart, recorded before the swap.
    platform::DeleteAtRestart(custom_ + "/quillomar.old-1");
  }
  void victim(const std::string& dir) {
    fs::create_directories(dir);
    for (const char* f : {"quillomar", "quillomar.old-1"}) test::WriteFile(dir + "/" + f, "root's own");
  }
  // The user's swap, as the user: `from` renamed away, a link to `to` in its place.
  void swap(const std::string& from, const std::string& to) {
    ASSERT_EQ(test::AsUser(*user_, [&] {
                if (rename(from.c_str(), (from + ".away").c_str()) != 0) return std::string("rename: ") + strerror(errno);
                if (symlink(to.c_str(), from.c_str()) != 0) return std::string("link: ") + strerror(errno);
                return std::string("swapped");
              }),
              "swapped");
  }
  // What removal, the finishing step and the restart leave of `dir`.
  void expectUntouched(const std::string& dir, const std::string& why) {
    auto r = run({"-uninstall", "-quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("error: nothing in " + custom_ + " was removed: " + why), std::string::npos) << r.out;
    EXPECT_EQ(value("InstallLocation"), "(no key)");  // the rest of the removal is done
    EXPECT_FALSE(fs::exists(paths_.Shortcut));
    EXPECT_EQ(run({"-finish-uninstall", custom_}).status, 0);
    restart();
    EXPECT_EQ(names(dir), (std::vector<std::string>{"quillomar", "quillomar.old-1"}));
    EXPECT_EQ(ReadFile(dir + "/quillomar"), "root's own");
  }
  std::string custom_;
};

TEST_F(SwappedFolder, ALinkOverTheInstallFolderLeadsRemovalNowhere) {
  install(root_ + "/srv/Apps");
  victim(root_ + "/victim");
  swap(custom_, root_ + "/victim");
  expectUntouched(root_ + "/victim", custom_ + " is a symbolic link");
  EXPECT_TRUE(fs::exists(root_ + "/victim"));
}

TEST_F(SwappedFolder, ALinkOverAParentLeadsRemovalNowhere) {
  install(root_ + "/srv");
  victim(root_ + "/victim/Quillomar");
  swap(root_ + "/srv/Apps", root_ + "/victim");
  expectUntouched(root_ + "/victim/Quillomar",
                  custom_ + " is reached through a symbolic link (to " + root_ + "/victim/Quillomar)");
}

TEST_F(ProgramSetup, BadFolderTextsAreRefusedWithClearTextsAndNothingOutsideIsTouched) {
  const std::string victim = root_ + "/victim";
  fs::create_directories(victim);
  test::WriteFile(victim + "/keep", "k");
  fs::create_directories(root_ + "/srv");
  fs::create_symlink(victim, root_ + "/srv/link");
  fs::create_directories(root_ + "/srv/empty");
  fs::create_symlink(root_ + "/srv/empty", root_ + "/srv/link-to-empty");
  struct Case {
    std::string dir, want;
  } cases[] = {
      {root_ + "/srv/a\nb", "that folder name has control characters, which Quillomar does not allow"},
      {root_ + "/srv/" + std::string(4096, 'x'), "File name too long"},
      {root_ + "/srv/x/../../victim", "that folder has other things in it. Choose an empty folder, or a new one"},
      {root_ + "/srv/../../../../../../../..", "choose a folder, not a whole drive"},
      {root_ + "/srv/link", "that is a symbolic link, not a folder"},
      {root_ + "/srv/link-to-empty", "that is a symbolic link, not a folder"},
      {"srv/Quillomar", "give the folder in full, starting with /, such as /opt/Quillomar"},
      {root_ + "/srv/caf\xE9", "that is not a folder name Linux accepts"},  // Latin-1: never found again
      {"/dev/shm/Quillomar", "not one kept in memory"},
      {"/proc/self/Quillomar", "not one kept in memory"},
  };
  for (const Case& c : cases) {
    auto r = run({"-install", "-dir", c.dir});
    EXPECT_EQ(r.status, 1) << c.dir;
    EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_NE(app::setupError().Message().find(c.want), std::string::npos);
  }
  // The folder text cannot hold a zero byte on a command line; given to the step itself:
  Error e = app::installApp(portable_, app::ServiceChoice::Leave, std::string("/srv/a\0b", 8), std::nullopt, {});
  EXPECT_EQ(e.Message(), "that is not a folder name Linux accepts");
  EXPECT_EQ(names(victim), std::vector<std::string>{"keep"});
  EXPECT_EQ(names(root_ + "/srv"), (std::vector<std::string>{"empty", "link", "link-to-empty"}));
  EXPECT_TRUE(names(root_ + "/srv/empty").empty());
  EXPECT_FALSE(fs::exists(paths_.Dir));
  EXPECT_EQ(value("InstallLocation"), "(no key)");
}

// The installer and uninstaller windows' operations as a standard user's window calls them:
// each step runs elevated and its failure comes back from the setup log.
TEST_F(ProgramSetup, TheWindowsOperationsInstallAndRemoveThroughTheAdministratorPrompt) {
  policy(user_->name + " approve\n");
  const std::string custom = root_ + "/srv/Apps/Quillomar";
  fs::create_directories(root_ + "/srv");
  auto asUser = [&](const std::function<std::string()>& fn) { return test::AsUser(*user_, fn); };
  auto opsNow = [&] {
    auto [offer, state] = app::inspectSetup(portable_, "0.2.7", app::SystemInstallLookup());
    return std::make_pair(offer, app::setupOps(portable_, state, portable_));
  };
  std::string seen = asUser([&] {
    auto [offer, ops] = opsNow();
    std::string out = Format("offer %v, %s in %s, installed %q, service %v, menu %v", offer, ops.Version, ops.Location,
                             ops.InstalledVersion, ops.ServiceInstalled, ops.StartMenu);
    Error bad = ops.Install({"Apps/Quillomar", false, true});  // refused here, before any prompt
    Error ok = ops.Install({"  " + custom + "  ", false, true});
    auto [id, pw, known] = ops.Identity();
    return out + " | " + bad.Message() + " | " + (ok ? ok.Message() : "installed") + " | " + id + pw +
           (known ? "known" : "not known");
  });
  EXPECT_EQ(seen, "offer true, 0.2.7 in " + paths_.Dir + ", installed \"\", service false, menu true | give the folder in "
                  "full, starting with /, such as /opt/Quillomar | installed | not known");
  EXPECT_EQ(value("InstallLocation"), custom);
  EXPECT_EQ(canWrite(custom), "Permission denied");
  EXPECT_TRUE(fs::exists(paths_.Shortcut));

  // An update: the folder is where the installation is, and the service asked for is installed.
  ASSERT_FALSE((*platform::RegKey::Open(paths_.RegRoot, paths_.RegPath))->SetString("DisplayVersion", ""));
  seen = asUser([&] {
    auto [offer, ops] = opsNow();
    Error e = ops.Install({root_ + "/elsewhere", true, false});
    auto [id, pw, known] = ops.Identity();
    return Format("offer %v, %s in %s, menu %v: ", offer, ops.InstalledVersion, ops.Location, ops.StartMenu) +
           (e ? e.Message() : "updated") + (known && id.size() == 23 && !pw.empty() ? ", identity known" : "");
  });
  EXPECT_EQ(seen, "offer true, (unknown) in " + custom + ", menu true: updated, identity known");
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere"));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  // (The service manager hands over to the installed copy once the step has ended, with the
  // service running again; the window follows it as it polls.)
  EXPECT_TRUE(test::Eventually([] { return service::Running().value_or(false); }, 30s));

  // A failed step's text comes back to the window.
  fs::create_directories(custom + "/quillomar.new/x");
  seen = asUser([&] { return opsNow().second.Install({"", true, true}).Message(); });
  EXPECT_EQ(seen, "remove " + custom + "/quillomar.new: Is a directory");
  fs::remove_all(custom + "/quillomar.new");

  // The uninstaller's operation, with this computer's data: the machine's and the user's in the
  // elevated run (as the user), the user's own again in the window's process.
  const std::string userData = root_ + "/home/" + user_->name + "/.config/quillomar";
  fs::create_directories(userData);
  test::WriteFile(userData + "/config.json", "{}");
  for (const std::string& p : {fs::path(userData).parent_path().string(), userData, userData + "/config.json"}) {
    ASSERT_EQ(chown(p.c_str(), user_->uid, user_->gid), 0) << p;
  }
  seen = asUser([&] {
    ui::UninstallOps ops = app::uninstallOps(portable_);
    Error e = ops.Uninstall(true);
    return Format("installed %v: ", ops.Installed) + (e ? e.Message() : "removed");
  });
  EXPECT_EQ(seen, "installed true: removed");
  EXPECT_FALSE(service::Installed().value_or(true));
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(custom); }, 60s)) << test::ListTree(custom).size();
  EXPECT_FALSE(fs::exists(fs::path(machine_).parent_path()));
  EXPECT_FALSE(fs::exists(userData));
  // The service manager ended with the program; the next administrator's program that needs it
  // starts it again (here this one), and with it the prompt that answers the user.
  EXPECT_TRUE(test::Eventually([] { return !platform::ServiceManagerPid(); }, 30s));
  ASSERT_TRUE(platform::ServiceManager::Connect(platform::kManagerAllAccess).ok());
  seen = asUser([&] { return Format("installed %v: ", app::uninstallOps(portable_).Installed) +
                              app::uninstallOps(portable_).Uninstall(false).Message(); });
  EXPECT_EQ(seen, "installed false: Quillomar is not installed on this computer");

  policy(user_->name + " decline\n");
  seen = asUser([&] { return opsNow().second.Install({"", false, true}).Message(); });
  EXPECT_EQ(seen, "the administrator prompt was declined");
}

TEST_F(ProgramSetup, WithAdministratorRightsTheOperationsRunInTheWindowsOwnProcess) {
  // The default folder that CheckDir would refuse (something else is in it) is the proposed one:
  // it is taken as it is.
  fs::create_directories(paths_.Dir);
  test::WriteFile(paths_.Dir + "/notes.txt", "n");
  auto [offer, state] = app::inspectSetup(portable_, "0.2.7", app::SystemInstallLookup());
  ASSERT_TRUE(offer);
  // A program that is gone, or cannot be copied: nothing is made, the failure ends the setup log.
  const std::string custom = root_ + "/srv/Quillomar";
  fs::create_directories(root_ + "/srv");
  struct Case {
    std::string image, want;
  } cases[] = {
      {root_ + "/moved-away", "open " + root_ + "/moved-away: No such file or directory"},
      {portableDir_, "read " + portableDir_ + ": Is a directory"},
  };
  for (const Case& c : cases) {
    Error e = app::setupOps(portable_, state, c.image).Install({custom, false, true});
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_FALSE(fs::exists(custom)) << c.image;
    EXPECT_EQ(logLines().back(), "error: " + c.want);
  }
  EXPECT_EQ(value("InstallLocation"), "(no key)");

  ui::SetupOps ops = app::setupOps(portable_, state, portable_);
  Error e = ops.Install({paths_.Dir, false, true});
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(value("InstallLocation"), paths_.Dir);
  // The setup log, as every installation writes it (and the same lines in this process's log).
  EXPECT_EQ(logLines(), (std::vector<std::string>{"installing to " + paths_.Dir, "installed"}));

  // Launch starts the installed copy, on its own and without arguments.
  const std::string launched = root_ + "/launched";
  fs::remove(paths_.Exe());  // a new file in its place: the service manager runs the installed one
  test::WriteFile(paths_.Exe(), "#!/bin/sh\necho \"$#\" > '" + launched + "'\n");
  ASSERT_EQ(chmod(paths_.Exe().c_str(), 0755), 0);
  ASSERT_FALSE(ops.Launch());
  EXPECT_TRUE(test::Eventually([&] { return ReadFile(launched) == "0\n"; }));
  std::tie(offer, state) = app::inspectSetup(paths_.Exe(), "0.2.7", app::SystemInstallLookup());
  EXPECT_FALSE(offer);  // the installed copy offers no installation

  ui::UninstallOps u = app::uninstallOps(portable_);
  EXPECT_TRUE(u.Installed);
  ASSERT_FALSE(u.Uninstall(false));
  EXPECT_EQ(names(paths_.Dir), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(logLines(), (std::vector<std::string>{"removing the background service", "removing " + paths_.Dir}));
  EXPECT_FALSE(u.Uninstall(false).Message().empty());
  EXPECT_TRUE(ops.Launch());  // nothing installed to start
}

TEST_F(ProgramSetup, FinishUninstallAlwaysEndsWithStatusZeroAndLeavesAnyProgramButItsOwnCopy) {
  // Also for a folder that is not there.
  EXPECT_EQ(run({"-finish-uninstall", root_ + "/nothing"}).status, 0);
  // Run from the installed copy (or the portable one), the program that runs it stays, also
  // past the next restart.
  ASSERT_EQ(run({"-install"}).status, 0);
  EXPECT_EQ(run({"-finish-uninstall", root_ + "/nothing"}, paths_.Exe()).status, 0);
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
  restart();
  EXPECT_TRUE(fs::exists(paths_.Exe()));
  EXPECT_TRUE(fs::exists(portable_));
}

}  // namespace
}  // namespace qm
