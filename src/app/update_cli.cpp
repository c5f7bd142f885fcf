#include "app/update_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/settings_cli.h"
#include "app/setup_cli.h"
#include "base/format.h"
#include "base/syserror.h"
#include "core/app.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "release/release.h"

namespace qm::app {

namespace {

constexpr std::chrono::minutes kDownloadLimit{15};
const std::string kDownloading = "Downloading the new version\xE2\x80\xA6";

// Runs the held installer with -install as a child of this process and gives its exit status.
Result<int> runHere(const platform::HeldFile& held) {
  platform::SpawnOptions o;
  o.argv = {held.Path(), "-install"};
  o.programFd = held.Fd();
  o.dir = "/";
  QM_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> p, platform::Process::Spawn(o));
  return p->Wait().value_or(-1);
}

}  // namespace

UpdateFn updater(core::App& app, const std::string& ownPath) {
  auto paths = setup::Located();
  if (!paths.ok() || !setup::IsInstalledCopy(*paths, ownPath)) return {};
  return [&app, p = *paths](UpdateProgress progress) { return updateNow(app, p, progress); };
}

Result<std::string> updateDir() {
  QM_ASSIGN_OR_RETURN(std::string cache, platform::LocalAppData());
  const std::string dir = (std::filesystem::path(cache) / "Quillomar" / "updates").string();
  QM_RETURN_IF_ERROR(platform::MakeDirs(dir, 0700));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) (void)platform::RemoveTree(e.path().string());
  return dir;
}

void endForNewVersion() {
  std::fflush(nullptr);
  // Without running the destructors: the window's thread still draws while this one ends.
  _exit(0);
}

Error updateNow(core::App& app, const setup::Paths& paths, const UpdateProgress& progress, const UpdateSeams& seams) {
  QM_ASSIGN_OR_RETURN(std::string dir, updateDir());
  Context ctx = Context::Background().WithTimeout(kDownloadLimit);
  progress(kDownloading);
  int shown = -1;
  core::UpdateDownload d = app.DownloadUpdate(ctx, dir, [&](int64_t done, int64_t total) {
    if (total <= 0) return;
    const int pct = int(done * 100 / total);
    if (pct == shown) return;
    shown = pct;
    progress(Format("%s %d%%", kDownloading, pct));
  });
  ctx.Cancel();
  if (d.Err) return d.Err;

  // Downloads arrive as plain private files; the installer is a program (still for its owner
  // only), and the copy held next takes its mode.
  if (::chmod(d.Path.c_str(), 0700) != 0) return SysError("chmod", d.Path, errno);
  // From here on only the held bytes count: what is checked is what runs.
  QM_ASSIGN_OR_RETURN(std::unique_ptr<platform::HeldFile> held, platform::holdFile(d.Path));
  if (Error e = release::CheckFile(held->Path(), d.Manifest)) {
    held.reset();
    std::error_code ec;
    std::filesystem::remove(d.Path, ec);
    return e;
  }
  if (seams.beforeRun) seams.beforeRun(d.Path);
  int status = -1;
  if (platform::isAdmin()) {
    progress("Installing\xE2\x80\xA6");
    QM_ASSIGN_OR_RETURN(status, runHere(*held));
  } else {
    progress("Waiting for the administrator prompt\xE2\x80\xA6");
    QM_ASSIGN_OR_RETURN(status, platform::elevateRun(held->Path(), {"-install"}));
  }
  held.reset();
  if (status != 0) return Errorf("the new version could not be installed: %w", setupError());

  progress("Starting the new version\xE2\x80\xA6");
  if (Error e = startDetached(paths.Exe(), {})) {
    return Errorf("Quillomar %s is installed, but could not be started: %w. Open it from the Start menu",
                  d.Manifest.Version, e);
  }
  if (seams.end) seams.end();
  return {};
}

}  // namespace qm::app
