// The settings panel's About section: the program's version and its update state. It checks for
// a newer release once at start and on request, offers "Update now" when this copy can update
// itself (the installed copy, handed an update operation), or the web site's download page
// otherwise, and shows the installation's progress and failure. The same state puts a dot on the
// profile row's gear when a newer version is known.
#pragma once

#include <chrono>
#include <string>

#include "ui/kit/layout.h"
#include "ui/kit/widgets.h"

namespace qm::core {
struct UpdateStatus;
}

namespace qm::ui {

class Manager;

inline constexpr std::chrono::seconds kCheckLimit{20};

// Starts a check in the background unless one runs or this copy has no web site and key to
// check with. The result lives in the App's update status, which every frame reads.
void checkUpdate(Manager& m);
// Starts the installation unless one runs or this copy cannot update itself.
void installUpdate(Manager& m);
// The section's clicks of this frame (while the settings panel is open).
void updateEvents(Manager& m);
// The section.
Dims about(Manager& m, const Ctx& ctx);
// The gear of the profile row, with a dot on its upper right corner while a newer version is
// known.
Dims settingsMark(Manager& m, const Ctx& ctx);

// The short state text beside the version, and its colour.
Tinted updateLine(bool checking, const core::UpdateStatus& s);

}  // namespace qm::ui
