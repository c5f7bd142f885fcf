// Controlling the installed background service through the service manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "platform/services/services.h"

namespace qm::service {

// The failure text for a refusal for lack of rights.
inline constexpr const char* kAccessHint =
    "administrator rights are required \xE2\x80\x94 run Quillomar as administrator to change the background service";

// A refusal for lack of rights becomes the access hint (which still tells itself as such to
// IsPermissionError); every other error stays as it is.
Error accessHint(const Error& err);

// The service opened with `access` rights, and the manager it was opened through. Looking at
// it, stopping it or asking it never starts the manager: without one, nothing runs.
struct OpenService {
  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<platform::ServiceHandle> service;
};
Result<OpenService> openService(uint32_t access);

// Whether the service is installed, or why that cannot be told (no access, no manager): for
// the steps that change it, where a guess either way would do the wrong thing.
Result<bool> Installed();
// Whether the service is installed, counting one that cannot be told about as installed: for
// what must not act as if there were none (a window offers removing it rather than installing
// it again; the program keeps to the machine-wide settings).
bool PresumedInstalled();
// Whether it runs or is starting.
Result<bool> Running();
// Start and stop without waiting; starting a running service and stopping a stopped one
// succeed.
Error Start();
Error Stop();

// Stops the service and waits until it has stopped (its worker gone), at most `limit`.
// Success when it is not installed or not running.
Error StopWait(std::chrono::nanoseconds limit);

}  // namespace qm::service
