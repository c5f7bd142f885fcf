#include "app/settings_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/syserror.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/services/elevation.h"

namespace qm::app {

Error saveSettings(config::Config& store, const config::Change& change, const ElevatedRun& run) {
  Error applied = store.Apply(change);
  if (!IsPermissionError(applied)) return applied;
  Error handed = handOver(store.Path(), change, run);
  Error reloaded = store.Reload();
  if (handed) return handed;
  if (reloaded) return reloaded;
  if (store.Has(change)) return {};
  return Error::New("the change was not saved");
}

Error handOver(const std::string& settingsPath, const config::Change& change, const ElevatedRun& run) {
  QM_ASSIGN_OR_RETURN(std::string userSettings, config::DefaultPath());
  std::string dir = std::filesystem::path(userSettings).parent_path().string();
  QM_RETURN_IF_ERROR(platform::MakeDirs(dir, 0700));
  std::string path = dir + "/change-XXXXXX.json";
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return SysError("create", dir + "/change-*.json", errno);
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};
  Error written = config::WriteChange(fd, change);
  Error closed = ::close(fd) == 0 ? Error() : SysError("close", path, errno);
  if (written) return written;
  if (closed) return closed;
  QM_ASSIGN_OR_RETURN(int status, run({"-config", settingsPath, "-apply-settings", path}));
  if (status != 0) return Error::New("the settings could not be saved");
  return {};
}

int runApplySettings(const std::string& configFlag, const std::string& changePath) {
  auto fail = [](const Error& e) {
    std::fprintf(stderr, "error: %s\n", e.Message().c_str());
    std::fflush(stderr);
    return 1;
  };
  // Read as the user who asked: a file of anyone else's is refused, and so is every file when
  // who asked cannot be confirmed.
  const platform::Requester requester = platform::ElevationRequester();
  if (!requester) return fail(Errorf("the settings were not changed: %w", platform::ErrRequesterUnknown));
  auto change = config::ReadChange(changePath, *requester);
  if (!change.ok()) return fail(change.error());
  std::string target = configFlag;
  if (target.empty()) {
    auto machine = config::MachinePath();
    if (!machine.ok()) return fail(machine.error());
    target = *machine;
  }
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return fail(SysError("open", target, errno));
  config::Loaded l = config::LoadScoped(target, true);
  if (!l.config) return fail(l.error);
  if (Error e = l.config->Apply(*change)) return fail(e);
  return 0;
}

Error startDetached(const std::string& exePath, const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.argv = {exePath};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.newSession = true;
  return platform::Process::Spawn(o).error();
}

std::vector<std::string> configArgs(const std::string& config) {
  if (config.empty()) return {};
  return {"-config", config};
}

void relaunch(const std::string& exePath, const std::vector<std::string>& args) {
  if (exePath.empty()) return;
  if (startDetached(exePath, args)) return;
  std::fflush(nullptr);
  std::_Exit(0);  // other threads still run: nothing of this process is torn down under them
}

}  // namespace qm::app
