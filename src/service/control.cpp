#include "service/control.h"

#include <thread>

#include "base/syserror.h"
#include "base/wait.h"
#include "service/supervisor.h"

namespace qm::service {

using platform::ServiceErrorCode;

Error accessHint(const Error& err) {
  if (!err) return err;
  if (ServiceErrorCode(err) == platform::kErrAccessDenied) return Error::Wrapped(kAccessHint, err);
  return err;
}

Result<OpenService> openService(uint32_t access) {
  OpenService o;
  QM_ASSIGN_OR_RETURN(o.manager, platform::ServiceManager::Connect(platform::kManagerConnect));
  QM_ASSIGN_OR_RETURN(o.service, o.manager->Open(kServiceName, access));
  return o;
}

Error StopWait(std::chrono::nanoseconds limit) {
  auto s = openService(platform::kServiceQueryStatus | platform::kServiceStop);
  if (!s.ok()) {
    if (ServiceErrorCode(s.error()) == platform::kErrServiceDoesNotExist) return {};
    return accessHint(s.error());
  }
  auto sent = s->service->Control(platform::kControlStop);
  if (!sent.ok() && ServiceErrorCode(sent.error()) != platform::kErrServiceNotActive) return accessHint(sent.error());
  const TimePoint deadline = After(limit);
  for (;;) {
    auto st = s->service->QueryStatus();
    if (!st.ok()) return st.error();
    if (st->State == platform::kServiceStopped) return {};
    if (SteadyClock::now() > deadline) return Error::New("the background service did not stop in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qm::service
