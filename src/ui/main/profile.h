// Two small parts of the main window that lead to the account and the settings: the profile row
// at the bottom (who is signed in, or an invitation to sign in; a click opens the settings
// panel) and the invitation card in the main column, which offers an account to someone who has
// none until they dismiss it with "Not now".
#pragma once

#include "ui/kit/layout.h"

namespace qm::ui {

class Manager;

// The clicks of the profile row and of the invitation, before the settings panel's events.
void nudgeEvents(Manager& m, const Ctx& ctx);
// Whether the invitation shows: an account service, nobody signed in, and not dismissed here or
// for good.
bool showInvitation(Manager& m);
// The invitation card.
Dims invitation(Manager& m, const Ctx& ctx);
// The profile row, filling the width, one clickable area.
Dims profileRow(Manager& m, const Ctx& ctx);

}  // namespace qm::ui
