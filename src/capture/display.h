// The computer's displays, in the order every list of them keeps: the primary display first,
// then by X, then by Y.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace qm::platform {
class Screen;
}

namespace qm::capture {

struct Display {
  int Index = 0;     // position in the list
  int X = 0, Y = 0;  // top-left corner in desktop pixels, may be negative
  int W = 0, H = 0;  // size in pixels
  bool Primary = false;
  std::string Name;  // the monitor's device name

  bool operator==(const Display&) const = default;
};

// The current monitors of the X server in $DISPLAY; "capture: no displays found" when it has
// none. Safe on any thread: listing is serialised process-wide.
Result<std::vector<Display>> Displays();
// The same over another screen (tests).
Result<std::vector<Display>> Displays(platform::Screen& screen);

// Makes the process DPI-aware, so that display coordinates are physical pixels. X11 reports
// physical pixels already, so there is nothing to do.
void EnableDPIAwareness();

}  // namespace qm::capture
