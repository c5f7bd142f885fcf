// The mark on keys that this program injects through XTest. Every injected key comes from the
// same XTest device, whoever sent it, so a client cannot tell this program's own keys (a host
// typing what its viewer typed) from another program's (an on-screen keyboard, xdotool). Just
// before each key it fakes, the injector sets a property on the root window whose name gives
// the key code and direction, and removes it right after: a client that watches the root
// window's properties sees the mark come just before the key it marks.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform::x11 {

// The name of the property that marks an injected press (down) or release of `keycode`.
std::string InjectedKeyMark(int keycode, bool down);
// The key code and direction a mark's name gives; false for any other name.
bool ParseInjectedKeyMark(std::string_view name, int* keycode, bool* down);

}  // namespace qm::platform::x11
