// The settings panel: not a window of its own but a panel drawn over the main window on a
// dimmed backdrop, with the account, appearance, background-service and About sections in one
// scrolling list. It opens from the profile row and the invitation and closes with its Close
// button or a click on the backdrop; the main content takes no input while it is open.
#pragma once

#include "ui/kit/layout.h"

namespace qm::ui {

class Manager;

// Opens the panel at the top of its list and refreshes the account.
void openSettings(Manager& m);
// The panel's input of this frame, before anything is drawn; only while it is open.
void settingsEvents(Manager& m, const Ctx& ctx);
// The backdrop and the panel over the main content.
Dims settings(Manager& m, const Ctx& ctx);
// The panel's content: its title row and the sections.
Dims settingsBody(Manager& m, const Ctx& ctx);
// The appearance section: Light and Dark.
Dims appearance(Manager& m, const Ctx& ctx);
// Switches the colours of every window and records the choice in the per-user settings; does
// nothing when they are in use already.
void setDark(Manager& m, bool dark);

// The panel's width for a window `windowW` pixels wide: 520 dp at most, 20 dp from each side.
int panelWidth(const Ctx& ctx, int windowW);

}  // namespace qm::ui
