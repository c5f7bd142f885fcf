#include "service/control.h"

#include <thread>

#include "base/syserror.h"
#include "base/wait.h"
#include "service/supervisor.h"

namespace qm::service {

using platform::ServiceErrorCode;

namespace {

// What needs no running manager: looking, and stopping or asking, since without a manager
// nothing runs. Anything else starts it.
constexpr uint32_t kWithoutManager = platform::kServiceQueryStatus | platform::kServiceQueryConfig |
                                     platform::kReadControl | platform::kServiceStop | platform::kServiceInterrogate |
                                     platform::kServiceUserDefinedControl;

bool notInstalled(const Error& e) { return ServiceErrorCode(e) == platform::kErrServiceDoesNotExist; }

// Opened for `access` with the failures Start and Stop give.
Result<OpenService> openToSwitch(uint32_t access) {
  auto s = openService(access);
  if (!s.ok()) {
    if (notInstalled(s.error())) return Error::Wrapped("the background service is not installed", s.error());
    return accessHint(s.error());
  }
  return s;
}

}  // namespace

Error accessHint(const Error& err) {
  if (!err) return err;
  if (ServiceErrorCode(err) == platform::kErrAccessDenied) return Error::Wrapped(kAccessHint, err);
  return err;
}

Result<OpenService> openService(uint32_t access) {
  OpenService o;
  QM_ASSIGN_OR_RETURN(o.manager, platform::ServiceManager::Connect(platform::kManagerConnect, (access & ~kWithoutManager) != 0));
  QM_ASSIGN_OR_RETURN(o.service, o.manager->Open(kServiceName, access));
  return o;
}

bool PresumedInstalled() { return Installed().value_or(true); }

Result<bool> Installed() {
  auto s = openService(platform::kServiceQueryStatus);
  if (s.ok()) return true;
  if (notInstalled(s.error())) return false;
  return s.error();
}

Result<bool> Running() {
  auto s = openService(platform::kServiceQueryStatus);
  if (!s.ok()) {
    if (notInstalled(s.error())) return false;
    return s.error();
  }
  QM_ASSIGN_OR_RETURN(platform::ServiceStatus st, s->service->QueryStatus());
  return st.State == platform::kServiceRunning || st.State == platform::kServiceStartPending;
}

Error Start() {
  QM_ASSIGN_OR_RETURN(OpenService s, openToSwitch(platform::kServiceQueryStatus | platform::kServiceStart));
  Error e = s.service->Start();
  if (ServiceErrorCode(e) == platform::kErrServiceAlreadyRunning) return {};
  return accessHint(e);
}

Error Stop() {
  QM_ASSIGN_OR_RETURN(OpenService s, openToSwitch(platform::kServiceQueryStatus | platform::kServiceStop));
  auto r = s.service->Control(platform::kControlStop);
  if (r.ok() || ServiceErrorCode(r.error()) == platform::kErrServiceNotActive) return {};
  return accessHint(r.error());
}

Error StopWait(std::chrono::nanoseconds limit) {
  auto s = openService(platform::kServiceQueryStatus | platform::kServiceStop);
  if (!s.ok()) {
    if (notInstalled(s.error())) return {};
    return accessHint(s.error());
  }
  const TimePoint deadline = After(limit);
  bool sent = false;
  for (;;) {
    if (!sent) {
      // A service still starting (or already stopping) takes no control yet: asked again until
      // the limit, as one just started would otherwise fail its caller's stop.
      auto r = s->service->Control(platform::kControlStop);
      const uint32_t code = r.ok() ? 0 : ServiceErrorCode(r.error());
      sent = r.ok() || code == platform::kErrServiceNotActive;
      if (!sent && code != platform::kErrServiceCannotAcceptCtrl) return accessHint(r.error());
    }
    auto st = s->service->QueryStatus();
    if (!st.ok()) return st.error();
    if (st->State == platform::kServiceStopped) return {};
    if (SteadyClock::now() > deadline) return Error::New("the background service did not stop in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qm::service
