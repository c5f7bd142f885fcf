// The desktop tracker: keeps the calling thread on the desktop that currently receives input
// (the normal desktop, the sign-in screen, a secure prompt), so that capture and injection on
// that thread reach what the user sees. Used by one thread only, from its creation to Close.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/x11/desktops.h"

namespace qm::capture {

class DesktopTracker {
 public:
  DesktopTracker(DesktopTracker&& o) noexcept;
  DesktopTracker& operator=(DesktopTracker&& o) noexcept;
  ~DesktopTracker();  // closes; destroy it on its own thread

  // Moves the calling thread to the current input desktop when it changed; true when it moved
  // (always on the first call). Objects bound to the old desktop must then be made again.
  Result<bool> Sync();
  // Returns the thread to the desktop it had when the tracker was made, and lets go of the
  // held desktop. Safe to call again.
  void Close();

 private:
  friend DesktopTracker NewDesktopTracker(platform::Desktops& desktops);
  explicit DesktopTracker(platform::Desktops* desktops);

  platform::Desktops* desktops_;
  platform::DesktopHandle handle_ = 0;  // the desktop held, 0 when none
  std::string name_;                    // its name
  platform::DesktopHandle original_ = 0;
};

// A tracker for the calling thread, holding no desktop yet, so that the first Sync switches.
DesktopTracker NewDesktopTracker();
DesktopTracker NewDesktopTracker(platform::Desktops& desktops);

}  // namespace qm::capture
