// What the desktop knows the program's windows by: the window class every window carries (so
// that a taskbar groups them and matches them to the menu entry) and the sizes the program's
// icon is drawn in, for the icon theme and for the windows' own icons alike.
#pragma once

namespace qm::platform {

// WM_CLASS of every window: its instance and its class. The menu entry names the class as its
// StartupWMClass.
inline constexpr const char* kWindowInstance = "quillomar";
inline constexpr const char* kWindowClass = "Quillomar";

// The sizes of the icon, in pixels.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

}  // namespace qm::platform
