// Our own key tables: Windows virtual-key codes to PC set-1 scan codes (the US layout's, as the
// virtual-key to scan-code map gives them: the low byte, without the extended prefix), and
// virtual keys to X keysyms for injection.
#pragma once

#include <cstdint>

namespace qm::platform::keys {

// The set-1 scan code of a virtual key, 0 when it has none.
uint16_t ScanCode(uint32_t vk);

// The X keysym that a virtual key stands for, 0 when there is none. `extended` and the scan
// code tell the right-hand modifiers and the keypad's Enter from the others.
unsigned long Keysym(uint16_t vk, uint16_t scan, bool extended);

// The other way, for keys read from the keyboard: the virtual key of a keysym as a keyboard
// reports it (the left- or right-hand one for Shift, Ctrl, Alt and the Windows keys; the
// keypad's keys without Num Lock as the keys they stand for), 0 when none. `extended` is set for
// the keys that the keyboard sends with the extended prefix.
uint16_t VirtualKey(unsigned long keysym, bool* extended);

}  // namespace qm::platform::keys
