// The main window's view of the background service: its state, polled in the background and
// shared (under the record's svcMu) with the this-computer card; the runner of service
// operations on tasks of their own; the settings panel's section about the service; and the
// side column's card that offers to install a copy of the program that runs uninstalled.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "ui/kit/layout.h"
#include "ui/kit/theme.h"

namespace qm::ui {

class Manager;

inline constexpr std::chrono::milliseconds kServicePoll{1500};

// A consistent snapshot of the service fields.
struct ServiceState {
  bool installed = false;
  bool running = false;
  bool busy = false;
  std::string msg;
  int want = -1;  // the remote-access state asked for: -1 none, 0 stopped, 1 running
};

// Reads the service's state now and then every `period` on a task of the record's until the
// record goes. Does nothing without Supported or Installed.
void pollService(Manager& m, std::chrono::nanoseconds period = kServicePoll);
ServiceState svcState(Manager& m);
// Runs one service operation on a task of its own, showing `busyText` while it runs and its
// failure (capitalised, with a final period) afterwards.
void applyService(Manager& m, std::function<Error()> op, const std::string& busyText);

// What the section shows for the mode and the polled state.
struct UnattendedView {
  enum Action { Install, Remove };
  std::string title, text;
  bool restart = false;  // the restart state: a notice and the restart button instead of the action
  std::string notice;
  Action action = Install;
  bool disabled = false;  // the action's button takes no input
  std::string message;
  Color messageColor;
};
UnattendedView unattendedView(bool serviceHosts, const ServiceState& s);

// The section's clicks (install, remove, restart).
void unattendedEvents(Manager& m);
Dims drawUnattended(Manager& m, const Ctx& ctx, const UnattendedView& v);
// Clicks, then the section: what the settings panel calls when Supported holds.
Dims unattended(Manager& m, const Ctx& ctx);

// The install card's content (its click, then the card); the layout places it in a card only
// when installApp is present.
Dims installCard(Manager& m, const Ctx& ctx);

}  // namespace qm::ui
