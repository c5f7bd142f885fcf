// The key map: the toolkit's key names translated to Windows virtual keys, for the session
// windows' keys where the keyboard hook does not deliver them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::ui {

struct VkEntry {
  uint16_t vk = 0;
  bool ext = false;  // an extended key
  bool operator==(const VkEntry&) const = default;
};

// A letter "A" to "Z" or a digit is its own code; another single character is looked up among
// the punctuation keys; a longer name among the named keys. Nothing for any other name (Insert,
// Caps Lock, the keypad's digits...).
std::optional<VkEntry> vkFromName(std::string_view name);

// The toolkit's name of one of its key codes ("A", ";", "⏎", "Ctrl", "F5", "Insert", ...); empty
// for a code it has no name for.
std::string keyName(int code);

}  // namespace qm::ui
