#include "app/machine_identity.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/wait.h"
#include "config/config.h"
#include "config/paths.h"
#include "identity/identity.h"
#include "platform/services/services.h"
#include "service/control.h"

namespace qm::app {

using namespace std::chrono_literals;

MachineIdentity machineIdentity() {
  MachineIdentity m;
  // Just after an installation the service manager may be handing over to the installed copy:
  // the one that retires drops the question, and it is asked again until the new one answers.
  Result<bool> installed = service::Installed();
  for (const TimePoint until = After(10s);
       !installed.ok() && platform::ServiceErrorCode(installed.error()) == platform::kErrManagerNotRunning &&
       SteadyClock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    installed = service::Installed();
  }
  if (!installed.value_or(false)) return m;
  auto path = config::MachinePath();
  struct stat st{};
  if (!path.ok() || ::lstat(path->c_str(), &st) != 0) return m;
  config::Loaded l = config::LoadScoped(*path, true);
  if (!l.config) return m;
  m.id = identity::FormatID(l.config->Identity().ID());
  m.password = l.config->Password();
  m.available = true;
  return m;
}

}  // namespace qm::app
