// This computer's identity as the installer shows it once the background service is installed.
#pragma once

#include <string>

namespace qm::app {

// This computer's grouped device ID and access password, when the background service is
// installed and the machine-wide settings load.
struct MachineIdentity {
  std::string id, password;
  bool available = false;
};
MachineIdentity machineIdentity();

}  // namespace qm::app
