// The message box the program shows when it cannot start and has no console to say why in: a
// small window of its own whose title is the caption, with an error mark, the caption and the
// text (wrapped, and scrolling when it is long) and one "OK" button. OK, Enter, Escape and the
// window's close button all close it. Its logic is the record below, apart from its drawing.
#pragma once

#include <functional>
#include <string>

#include "platform/console.h"
#include "ui/kit/layout.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window.h"

namespace qm::ui {

struct ErrorBox {
  std::string caption, text;
  Clickable ok;
  ListState list;
  bool done = false;
};

// The frame's events (OK, Enter, Escape), then the window's content.
void errorBoxEvents(ErrorBox& b, const Ctx& ctx);
Dims drawErrorBox(ErrorBox& b, const Theme& th, const Ctx& ctx);
inline Dims errorBoxLayout(ErrorBox& b, const Theme& th, const Ctx& ctx) {
  errorBoxEvents(b, ctx);
  return drawErrorBox(b, th, ctx);
}

// The error mark: a filled circle of sizeDp in Bad with an exclamation mark in Card.
Dims errorMark(const Ctx& ctx, float sizeDp);

// Test seams of the box's window.
struct ErrorBoxSeams {
  float scale = 0;
  const Clock* clock = nullptr;
  bool capture = false;
  std::function<void(ErrorBox&, Window&, FrameEvent&)> afterFrame;
};

// Shows the box and waits until it is closed. Called from a task while the toolkit's loop runs,
// the box is a window of that loop; with no loop running, the calling thread runs one for as
// long as the box shows (before any other window was opened). False when the box could not be
// shown: no display, or the program is ending.
bool showErrorBox(const std::string& caption, const std::string& text, const ErrorBoxSeams& seams = {});

// The box as the platform's message-box handler.
platform::MessageBoxHandler toolkitErrorBox();

}  // namespace qm::ui
