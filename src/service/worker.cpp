#include "service/worker.h"

#include <cstdlib>
#include <memory>

#include "capture/desktop_tracker.h"
#include "config/paths.h"
#include "core/app.h"
#include "platform/services/job.h"
#include "service/copied.h"

namespace qm::service {

host::CaptureHookFns desktopCaptureHook() {
  auto tracker = std::make_shared<capture::DesktopTracker>(capture::NewDesktopTracker());
  return {[tracker] { return tracker->Sync(); }, [tracker] { tracker->Close(); }};
}

Error RunWorker(const std::string& settingsPath, const Logf& logf) {
  std::string path = settingsPath;
  if (path.empty()) {
    auto machine = config::MachinePath();
    if (!machine.ok()) return machine.error();
    path = *machine;
  }
  auto reader = std::make_shared<copiedReader>(logf);
  core::AppOptions o;
  o.Path = path;
  o.Machine = true;
  o.CaptureHook = desktopCaptureHook;
  o.CopiedFiles = [reader] { return reader->read(); };
  o.SetCopiedFiles = [](const std::vector<std::string>& paths) { return setCopiedFiles(paths); };
  o.ServiceManaged = false;
  o.Logf = logf;
  o.Version = "";
  auto app = core::App::NewWithOptions(std::move(o));
  if (!app.ok()) return app.error();
  // Hosts whatever the settings say about remote access; when the App started the host
  // already, this does nothing more.
  (*app)->Host->Start();
  logf("worker: serving as %s", (*app)->FormattedID());
  // Until the service kills this process, or its job's keeper is gone (the service's job
  // then no longer ends this worker, and a new one may be started beside it).
  platform::WaitForJobEnd();
  logf("worker: the service's job has ended; ending");
  std::_Exit(1);
}

}  // namespace qm::service
