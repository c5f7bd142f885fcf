// The desktop worker: the process the background service keeps running in the console
// session. It builds the App on the machine-wide settings and hosts this computer until the
// service kills it; capture follows the input desktop, and the copied files of the signed-in
// user are read and set through that user.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "host/host.h"

namespace qm::service {

// Hosts until the process is killed; returns only the error that kept it from starting.
// `settingsPath` empty means the machine-wide settings file.
Error RunWorker(const std::string& settingsPath, const Logf& logf);

// The capture hook: a tracker of the input desktop for the stream's thread.
host::CaptureHookFns desktopCaptureHook();

}  // namespace qm::service
