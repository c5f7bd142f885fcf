// Small drawn icons and the clickable wrappers that hold an icon or a line of text.
#pragma once

#include "ui/kit/widgets.h"

namespace qm::ui {

// The pencil in a square of sizeDp, turned 45 degrees: tip at the lower left, cap at the upper
// right, with two thin gaps across it.
Dims pencil(const Ctx& ctx, Color c, float sizeDp);

// The widget inside a 4 dp inset on every side, as one clickable area with the toolkit's hover
// and press highlight and the hand cursor.
Dims iconButton(const Ctx& ctx, Clickable& click, const Widget& content);

// The text at 13 sp in Link inside the same clickable area as an icon button.
Dims textLink(const Ctx& ctx, const Theme& th, Clickable& click, const std::string& text);

}  // namespace qm::ui
