// What a Host is made with: this computer's identity and rendezvous bus, its passwords and
// permissions, the desktop hook, clipboard and files its sessions use, its clocks and its test
// seams.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "base/signal.h"
#include "capture/capturer.h"
#include "capture/display.h"
#include "identity/identity.h"
#include "rtc/config.h"

namespace qm::rendezvous {
class Bus;
}
namespace qm::input {
class InjectionThread;
}
namespace qm::clip {
class Board;
}
namespace qm::files {
class Access;
}

namespace qm::host {

// What the desktop hook gives at the start of every screen stream, on the stream's thread:
// a sync function (true when the thread moved to another desktop) and a close function.
struct CaptureHookFns {
  std::function<Result<bool>()> Sync;
  std::function<void()> Close;
};

// Test seams: where capture and injection go. Empty fields mean the real system.
struct Seams {
  capture::Backend Capture;
  std::function<Result<std::vector<capture::Display>>()> Displays;
  input::InjectionThread* Injection = nullptr;
  // The screen stream's waits (pacing, flow control, retries): true when `done` closed first.
  // Empty means waiting in real time.
  std::function<bool(SteadyClock::duration, const Signal& done)> Wait;
};

struct Options {
  identity::Identity Identity;
  rendezvous::Bus* Bus = nullptr;
  std::function<rtc::Config()> RTC;
  std::function<std::string()> Password;
  std::function<bool()> AllowInput;
  std::string Hostname;
  qm::Logf Logf;
  std::function<CaptureHookFns()> CaptureHook;
  // The clipboard whose text is shared with viewers; null means the system clipboard.
  clip::Board* Clipboard = nullptr;
  // Where received files land and as whom file work runs; null means the process's own user.
  std::shared_ptr<const files::Access> Files;
  std::function<std::vector<std::string>()> CopiedFiles;
  std::function<Error(const std::vector<std::string>&)> SetCopiedFiles;
  // Time for the lock-out and pacing rules; null means the real clocks.
  const qm::Clock* Clock = nullptr;
  host::Seams Seams;
};

}  // namespace qm::host
