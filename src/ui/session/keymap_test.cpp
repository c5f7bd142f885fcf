#include "ui/session/keymap.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

namespace qm::ui {
namespace {

TEST(KeyMap, NamesToVirtualKeys) {
  struct Case {
    const char* name;
    std::optional<VkEntry> want;
  } cases[] = {
      {"A", VkEntry{0x41, false}},         {"Z", VkEntry{0x5A, false}},        {"0", VkEntry{0x30, false}},
      {"9", VkEntry{0x39, false}},         {";", VkEntry{0xBA, false}},        {"=", VkEntry{0xBB, false}},
      {",", VkEntry{0xBC, false}},         {"-", VkEntry{0xBD, false}},        {".", VkEntry{0xBE, false}},
      {"/", VkEntry{0xBF, false}},         {"`", VkEntry{0xC0, false}},        {"[", VkEntry{0xDB, false}},
      {"\\", VkEntry{0xDC, false}},        {"]", VkEntry{0xDD, false}},        {"'", VkEntry{0xDE, false}},
      {"+", VkEntry{0x6B, false}},         {"*", VkEntry{0x6A, false}},
      {"\xE2\x8F\x8E", VkEntry{0x0D, false}},  // ⏎
      {"\xE2\x8C\xA4", VkEntry{0x0D, true}},   // ⌤
      {"\xE2\x8E\x8B", VkEntry{0x1B, false}},  // ⎋
      {"Tab", VkEntry{0x09, false}},       {"Space", VkEntry{0x20, false}},
      {"\xE2\x8C\xAB", VkEntry{0x08, false}},  // ⌫
      {"\xE2\x8C\xA6", VkEntry{0x2E, true}},   // ⌦
      {"\xE2\x86\x90", VkEntry{0x25, true}},   {"\xE2\x86\x91", VkEntry{0x26, true}},
      {"\xE2\x86\x92", VkEntry{0x27, true}},   {"\xE2\x86\x93", VkEntry{0x28, true}},
      {"\xE2\x87\xB1", VkEntry{0x24, true}},   {"\xE2\x87\xB2", VkEntry{0x23, true}},
      {"\xE2\x87\x9E", VkEntry{0x21, true}},   {"\xE2\x87\x9F", VkEntry{0x22, true}},
      {"Ctrl", VkEntry{0x11, false}},      {"Shift", VkEntry{0x10, false}},    {"Alt", VkEntry{0x12, false}},
      {"Super", VkEntry{0x5B, true}},      {"\xE2\x8C\x98", VkEntry{0x5B, true}},
      {"F", VkEntry{0x46, false}},         {"F1", VkEntry{0x70, false}},        {"F10", VkEntry{0x79, false}},      {"F12", VkEntry{0x7B, false}},
      // No translation.
      {"F13", std::nullopt},               {"F0", std::nullopt},               {"F01", std::nullopt},
      {"a", std::nullopt},                {"!", std::nullopt},
      {"Insert", std::nullopt},            {"CapsLock", std::nullopt},         {"Keypad1", std::nullopt},
      {"", std::nullopt},                  {"ctrl", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vkFromName(c.name), c.want) << c.name;
}

// What the toolkit's key events send through the map, as the window gets them.
TEST(KeyMap, ToolkitKeysThroughTheMap) {
  struct Case {
    int code;
    const char* name;
    std::optional<VkEntry> want;
  } cases[] = {
      {GLFW_KEY_A, "A", VkEntry{0x41, false}},
      {GLFW_KEY_KP_ENTER, "\xE2\x8C\xA4", VkEntry{0x0D, true}},
      {GLFW_KEY_ENTER, "\xE2\x8F\x8E", VkEntry{0x0D, false}},
      {GLFW_KEY_RIGHT_CONTROL, "Ctrl", VkEntry{0x11, false}},
      {GLFW_KEY_LEFT_SUPER, "Super", VkEntry{0x5B, true}},
      {GLFW_KEY_TAB, "Tab", VkEntry{0x09, false}},
      {GLFW_KEY_F5, "F5", VkEntry{0x74, false}},
      {GLFW_KEY_KP_MULTIPLY, "*", VkEntry{0x6A, false}},
      {GLFW_KEY_INSERT, "Insert", std::nullopt},
      {GLFW_KEY_KP_1, "Keypad1", std::nullopt},
      {GLFW_KEY_F13, "F13", std::nullopt},
      {GLFW_KEY_UNKNOWN, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyName(c.code), c.name) << c.code;
    EXPECT_EQ(vkFromName(keyName(c.code)), c.want) << c.code;
  }
}

}  // namespace
}  // namespace qm::ui
