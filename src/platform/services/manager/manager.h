// The service manager's own process (the program's role -service-manager; see
// platform/services/services.h for what it serves).
#pragma once

namespace qm::platform {

// Serves until shut down or its socket is taken from it: the program's -service-manager role, and
// the tests' own manager program.
int RunServiceManager();

}  // namespace qm::platform
