#include "ui/session/keymap.h"

#include <GLFW/glfw3.h>

#include <array>
#include <utility>

namespace qm::ui {

namespace {

struct Punct {
  char key;
  uint16_t vk;
};
constexpr std::array<Punct, 13> kPunctKeys{{
    {';', 0xBA}, {'=', 0xBB}, {',', 0xBC}, {'-', 0xBD}, {'.', 0xBE}, {'/', 0xBF}, {'`', 0xC0},
    {'[', 0xDB}, {'\\', 0xDC}, {']', 0xDD}, {'\'', 0xDE}, {'+', 0x6B}, {'*', 0x6A},
}};

struct Named {
  std::string_view name;
  VkEntry vk;
};
// F1 to F12 follow the table.
constexpr std::array<Named, 20> kNamedKeys{{
    {"\xE2\x8F\x8E", {0x0D, false}},  // ⏎ Return
    {"\xE2\x8C\xA4", {0x0D, true}},   // ⌤ keypad Enter
    {"\xE2\x8E\x8B", {0x1B, false}},  // ⎋ Escape
    {"Tab", {0x09, false}},
    {"Space", {0x20, false}},
    {"\xE2\x8C\xAB", {0x08, false}},  // ⌫ Backspace
    {"\xE2\x8C\xA6", {0x2E, true}},   // ⌦ Delete
    {"\xE2\x86\x90", {0x25, true}},   // ← left
    {"\xE2\x86\x91", {0x26, true}},   // ↑ up
    {"\xE2\x86\x92", {0x27, true}},   // → right
    {"\xE2\x86\x93", {0x28, true}},   // ↓ down
    {"\xE2\x87\xB1", {0x24, true}},   // ⇱ Home
    {"\xE2\x87\xB2", {0x23, true}},   // ⇲ End
    {"\xE2\x87\x9E", {0x21, true}},   // ⇞ Page Up
    {"\xE2\x87\x9F", {0x22, true}},   // ⇟ Page Down
    {"Ctrl", {0x11, false}},
    {"Shift", {0x10, false}},
    {"Alt", {0x12, false}},
    {"Super", {0x5B, true}},
    {"\xE2\x8C\x98", {0x5B, true}},   // ⌘ Command, the same key
}};

// The toolkit's names of its keys that are not letters, digits or function keys.
constexpr std::pair<int, std::string_view> kKeyNames[] = {
    {GLFW_KEY_SEMICOLON, ";"},        {GLFW_KEY_EQUAL, "="},          {GLFW_KEY_COMMA, ","},
    {GLFW_KEY_MINUS, "-"},            {GLFW_KEY_PERIOD, "."},         {GLFW_KEY_SLASH, "/"},
    {GLFW_KEY_GRAVE_ACCENT, "`"},     {GLFW_KEY_LEFT_BRACKET, "["},   {GLFW_KEY_BACKSLASH, "\\"},
    {GLFW_KEY_RIGHT_BRACKET, "]"},    {GLFW_KEY_APOSTROPHE, "'"},     {GLFW_KEY_KP_ADD, "+"},
    {GLFW_KEY_KP_MULTIPLY, "*"},      {GLFW_KEY_KP_SUBTRACT, "-"},    {GLFW_KEY_KP_DIVIDE, "/"},
    {GLFW_KEY_KP_DECIMAL, "."},       {GLFW_KEY_KP_EQUAL, "="},
    {GLFW_KEY_ENTER, "\xE2\x8F\x8E"}, {GLFW_KEY_KP_ENTER, "\xE2\x8C\xA4"}, {GLFW_KEY_ESCAPE, "\xE2\x8E\x8B"},
    {GLFW_KEY_TAB, "Tab"},            {GLFW_KEY_SPACE, "Space"},      {GLFW_KEY_BACKSPACE, "\xE2\x8C\xAB"},
    {GLFW_KEY_DELETE, "\xE2\x8C\xA6"}, {GLFW_KEY_LEFT, "\xE2\x86\x90"}, {GLFW_KEY_UP, "\xE2\x86\x91"},
    {GLFW_KEY_RIGHT, "\xE2\x86\x92"}, {GLFW_KEY_DOWN, "\xE2\x86\x93"}, {GLFW_KEY_HOME, "\xE2\x87\xB1"},
    {GLFW_KEY_END, "\xE2\x87\xB2"},   {GLFW_KEY_PAGE_UP, "\xE2\x87\x9E"}, {GLFW_KEY_PAGE_DOWN, "\xE2\x87\x9F"},
    {GLFW_KEY_LEFT_CONTROL, "Ctrl"},  {GLFW_KEY_RIGHT_CONTROL, "Ctrl"}, {GLFW_KEY_LEFT_SHIFT, "Shift"},
    {GLFW_KEY_RIGHT_SHIFT, "Shift"},  {GLFW_KEY_LEFT_ALT, "Alt"},     {GLFW_KEY_RIGHT_ALT, "Alt"},
    {GLFW_KEY_LEFT_SUPER, "Super"},   {GLFW_KEY_RIGHT_SUPER, "Super"}, {GLFW_KEY_INSERT, "Insert"},
    {GLFW_KEY_CAPS_LOCK, "CapsLock"}, {GLFW_KEY_NUM_LOCK, "NumLock"}, {GLFW_KEY_SCROLL_LOCK, "ScrollLock"},
    {GLFW_KEY_PRINT_SCREEN, "PrintScreen"}, {GLFW_KEY_PAUSE, "Pause"}, {GLFW_KEY_MENU, "Menu"},
};

}  // namespace

std::optional<VkEntry> vkFromName(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return VkEntry{uint16_t(c), false};
    for (const Punct& p : kPunctKeys) {
      if (p.key == c) return VkEntry{p.vk, false};
    }
    return std::nullopt;
  }
  for (const Named& n : kNamedKeys) {
    if (n.name == name) return n.vk;
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 12 && name[1] != '0') return VkEntry{uint16_t(0x70 + n - 1), false};
  }
  return std::nullopt;
}

std::string keyName(int code) {
  if (code >= GLFW_KEY_A && code <= GLFW_KEY_Z) return std::string(1, char('A' + (code - GLFW_KEY_A)));
  if (code >= GLFW_KEY_0 && code <= GLFW_KEY_9) return std::string(1, char('0' + (code - GLFW_KEY_0)));
  if (code >= GLFW_KEY_F1 && code <= GLFW_KEY_F25) return "F" + std::to_string(code - GLFW_KEY_F1 + 1);
  if (code >= GLFW_KEY_KP_0 && code <= GLFW_KEY_KP_9) return "Keypad" + std::to_string(code - GLFW_KEY_KP_0);
  for (const auto& [c, name] : kKeyNames) {
    if (c == code) return std::string(name);
  }
  return "";
}

}  // namespace qm::ui
