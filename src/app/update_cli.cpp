#include "app/update_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/settings_cli.h"
#include "app/step_outcome.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/syserror.h"
#include "base/thread.h"
#include "core/app.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/services/elevation.h"
#include "platform/shell.h"
#include "platform/system/files.h"
#include "release/release.h"

namespace qm::app {

namespace {

constexpr std::chrono::minutes kDownloadLimit{15};
const std::string kDownloading = "Downloading the new version\xE2\x80\xA6";

// Starts the held installer with -install as a child of this process; its wait gives the exit
// status.
Result<std::function<Result<int>()>> startHere(const platform::HeldFile& held) {
  platform::SpawnOptions o;
  o.argv = {held.Path(), "-install"};
  o.programFd = held.Fd();
  o.dir = "/";
  QM_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> p, platform::Process::Spawn(o));
  std::shared_ptr<platform::Process> child = std::move(p);
  return std::function<Result<int>()>([child]() -> Result<int> { return child->Wait().value_or(-1); });
}

void removeDownload(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

UpdateFn updater(core::App& app, const std::string& ownPath, std::vector<std::string> args) {
  auto paths = setup::RegisteredOrDefaultPaths();
  if (!paths.ok() || !setup::IsInstalledCopy(*paths, ownPath)) return {};
  return [&app, p = *paths, args = std::move(args)](const Context& ctx, UpdateProgress progress) {
    return updateNow(ctx, app, p, progress, {}, args);
  };
}

Result<std::string> updateDir() {
  QM_ASSIGN_OR_RETURN(std::string cache, platform::LocalAppData());
  const std::string dir = (std::filesystem::path(cache) / "Quillomar" / "updates").string();
  QM_RETURN_IF_ERROR(platform::MakeDirs(dir, 0700));
  // One there from before is made the user's and private as well (never through a link).
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  Error err;
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0) err = SysError("chown", dir, errno);
  if (!err && ::fchmod(fd, 0700) != 0) err = SysError("chmod", dir, errno);
  ::close(fd);
  QM_RETURN_IF_ERROR(err);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) (void)platform::RemoveTree(e.path().string());
  return dir;
}

void endForNewVersion() {
  std::fflush(nullptr);
  // Without running the destructors: the window's thread still draws while this one ends.
  _exit(0);
}

Result<int> waitUnlessDone(const Context& ctx, std::function<Result<int>()> wait) {
  struct Outcome {
    Signal done;
    std::optional<Result<int>> result;
  };
  auto out = std::make_shared<Outcome>();
  QM_ASSIGN_OR_RETURN(std::thread waiter, StartThread([out, wait = std::move(wait)] {
                        out->result = wait();
                        out->done.Close();
                      }));
  if (WaitAny(ctx, {&out->done}) < 0) {
    waiter.detach();
    return ctx.Err();
  }
  waiter.join();
  return std::move(*out->result);
}

Error updateNow(const Context& ctx, core::App& app, const setup::Paths& paths, const UpdateProgress& progress,
                const UpdateSeams& seams, const std::vector<std::string>& args) {
  QM_ASSIGN_OR_RETURN(std::string dir, updateDir());
  Context dl = ctx.WithTimeout(kDownloadLimit);
  progress(kDownloading);
  int shown = -1;
  core::UpdateDownload d = app.DownloadUpdate(dl, dir, [&](int64_t done, int64_t total) {
    if (total <= 0) return;
    const int pct = int(done * 100 / total);
    if (pct == shown) return;
    shown = pct;
    progress(Format("%s %d%%", kDownloading, pct));
  });
  dl.Cancel();
  if (d.Err) return d.Err;
  // Closed the moment the download completed: nothing of it stays.
  if (Error e = ctx.Err()) {
    removeDownload(d.Path);
    return e;
  }

  // Downloads arrive as plain private files; the installer is a program (still for its owner
  // only), and the copy held next takes its mode.
  if (::chmod(d.Path.c_str(), 0700) != 0) return SysError("chmod", d.Path, errno);
  // From here on only the held bytes count: what is checked is what runs. The run may outlive
  // this call (below), and with it the hold.
  QM_ASSIGN_OR_RETURN(std::unique_ptr<platform::HeldFile> holding, platform::holdFile(d.Path));
  std::shared_ptr<platform::HeldFile> held = std::move(holding);
  if (Error e = release::CheckFile(held->Path(), d.Manifest)) {
    held.reset();
    removeDownload(d.Path);
    return e;
  }
  if (seams.beforeRun) seams.beforeRun(d.Path);
  if (Error e = ctx.Err()) {
    held.reset();
    removeDownload(d.Path);
    return e;
  }
  // Once started, the installer is left to finish whatever happens here: an installation cut
  // short is the worst outcome. Closing the window only stops the wait for it.
  const SetupLogMark before = markSetupLog();
  Result<int> status = -1;
  if (platform::isAdmin()) {
    progress("Installing\xE2\x80\xA6");
    QM_ASSIGN_OR_RETURN(std::function<Result<int>()> wait, startHere(*held));
    status = waitUnlessDone(ctx, std::move(wait));
  } else {
    progress("Waiting for the administrator prompt\xE2\x80\xA6");
    status = waitUnlessDone(ctx, [held] { return platform::elevateRun(held->Path(), {"-install"}); });
  }
  held.reset();
  if (!status.ok()) return status.error();
  if (*status != 0) return Errorf("the new version could not be installed: %w", stepFailure(before, *status));
  if (Error e = ctx.Err()) return e;  // closed as the installer ended: nothing is started

  progress("Starting the new version\xE2\x80\xA6");
  if (Error e = startDetached(paths.Exe(), args)) {
    return Errorf("Quillomar %s is installed, but could not be started: %w. Open it from the Start menu",
                  d.Manifest.Version, e);
  }
  if (seams.end) seams.end();
  return {};
}

}  // namespace qm::app
