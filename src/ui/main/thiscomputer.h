// The main window's card "This computer": how this computer is reached (the remote-access
// switch and a status line, its ID and access password) and the controls that change it (a new
// password, the input permission, the viewers connected now). Operations on the main window's
// record: each frame first handles the card's events, then lays the card out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/change.h"
#include "host/host.h"
#include "ui/kit/layout.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

namespace qm::ui {

class Manager;

// What the card shows in one frame, read once when its events are handled.
struct ThisComputerFrame {
  bool serviceHosts = false;                 // the background service hosts this computer
  int brokers = 0;                           // broker connections open now
  std::vector<host::SessionInfo> sessions;   // viewers connected now (when this process hosts)
};

// The status line: the first row of the card's table that applies.
Tinted statusLine(bool serviceHosts, bool switchOn, int brokers, size_t viewers);
// The password as the card shows it while hidden: one "•" per byte of its UTF-8 form.
std::string maskPassword(const std::string& password);
// The own-password field's text without the white space around it (every Unicode white-space
// character, as pasted text may bring no-break spaces).
std::string trimWhiteSpace(const std::string& text);
// "since HH:MM" in local time on a 24-hour clock, then " · " and the route when there is one.
std::string sinceLine(const host::SessionInfo& s);

// The card's events of this frame (the switch, the check box, the copy, password and
// Disconnect buttons, Enter in the own-password field). Every event is taken once, so a
// layout that measures the card before drawing it may call this on each pass.
ThisComputerFrame thisComputerEvents(Manager& m, const Ctx& ctx);
// Lays the card's content out as one column (no events).
Dims drawThisComputer(Manager& m, const Ctx& ctx, const ThisComputerFrame& f);
// Events, then layout: what the main window's layout calls once per frame inside a card.
Dims thisComputer(Manager& m, const Ctx& ctx);

// Saves a change of the access password and/or the input permission: directly, or for the
// machine-wide settings through the service operations on a task of its own (the result then
// arrives through setDone). `what` names the setting in messages; `after` runs on the window's
// task after a successful save only. Ignored while a save runs.
void changeSetting(Manager& m, const config::Change& change, const std::string& what, std::function<void()> after);
// The context with its input switched off while a save runs.
Ctx whileSaving(const Manager& m, const Ctx& ctx);
// The line under the check box: the saving notice, or the last change's result.
Tinted settingStatus(const Manager& m);

}  // namespace qm::ui
