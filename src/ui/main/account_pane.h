// The settings panel's account section: signing in and out of the account service, the sync
// line, and listing this computer among the account's saved computers. Every call to the
// service runs on a task of the record's with a time limit and hands its result back as a
// completion through acct.done, which the window runs at the start of a frame. Also two small
// operations other sections use: opening a page of the web site, and whether this computer
// accepts viewers.
#pragma once

#include <chrono>
#include <string>

#include "ui/kit/layout.h"
#include "ui/kit/widgets.h"

namespace qm::core {
struct SyncStatus;
}

namespace qm::ui {

class Manager;

inline constexpr std::chrono::seconds kSignInLimit{30};
inline constexpr std::chrono::seconds kSignOutLimit{10};
inline constexpr std::chrono::seconds kRefreshLimit{20};
inline constexpr std::chrono::seconds kListLimit{30};

// The section's clicks and submits of this frame (while the settings panel is open).
void accountEvents(Manager& m, const Ctx& ctx);
// The section, drawn from one read of the account state.
Dims account(Manager& m, const Ctx& ctx);

// Refreshes the account in the background when someone is signed in; a refresh that finds the
// session ended shows why.
void checkAccount(Manager& m);
// The background calls; each sets busy (except the refresh) and posts its completion.
void signIn(Manager& m, const std::string& email, const std::string& password);
void signOut(Manager& m);
void listThisComputer(Manager& m);

// Opens the web site's address (without its trailing "/") followed by `path`, when the window
// can open pages and a web site is built in; otherwise nothing.
void openSite(Manager& m, const std::string& path);
// Whether this computer accepts viewers: the service's running state when the service hosts,
// otherwise the remote-access setting.
bool remoteOn(Manager& m);

// The sync line for a status: its text (empty while the sync is off) and colour.
Tinted syncLine(const core::SyncStatus& s);
// The line about this computer on the account's list, and its button; nothing unless the sync
// is on.
Dims thisComputerOnList(Manager& m, const Ctx& ctx);

}  // namespace qm::ui
