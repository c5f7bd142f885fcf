// The small drawings of the profile row: the round avatar with the account's initial (or a
// person where there is none) and the settings gear.
#pragma once

#include <string>

#include "ui/kit/layout.h"
#include "ui/kit/widgets.h"

namespace qm::ui {

// The first letter or decimal digit of the text (of any script), upper-cased where the script
// has cases; empty when there is none.
std::string initialOf(const std::string& text);

// A circle of 34 dp: the initial on Accent when it is one character, otherwise a person in
// Control on Secondary.
Dims avatar(const Ctx& ctx, const Theme& th, const std::string& initial);

// The gear of 20 dp in Muted: a ring and eight teeth.
Dims gear(const Ctx& ctx);

}  // namespace qm::ui
