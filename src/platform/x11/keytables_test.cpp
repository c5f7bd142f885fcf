#include "platform/x11/keytables.h"

#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace qm::platform::keys {
namespace {

TEST(KeyTablesTest, SetOneScanCodesOfTheUSLayout) {
  struct {
    uint32_t vk;
    uint16_t scan;
  } cases[] = {{0x1B, 0x01}, {'1', 0x02}, {'9', 0x0A}, {'0', 0x0B}, {0xBD, 0x0C}, {0xBB, 0x0D}, {0x08, 0x0E},
               {0x09, 0x0F}, {'Q', 0x10}, {'P', 0x19}, {0x0D, 0x1C}, {0x11, 0x1D}, {'A', 0x1E}, {'L', 0x26},
               {0xC0, 0x29}, {0x10, 0x2A}, {0xDC, 0x2B}, {'Z', 0x2C}, {'M', 0x32}, {0xBF, 0x35}, {0xA1, 0x36},
               {0x6A, 0x37}, {0x12, 0x38}, {0x20, 0x39}, {0x14, 0x3A}, {0x70, 0x3B}, {0x79, 0x44}, {0x90, 0x45},
               {0x67, 0x47}, {0x60, 0x52}, {0x6E, 0x53}, {0xE2, 0x56}, {0x7A, 0x57}, {0x7B, 0x58}, {0x7C, 0x64},
               {0x87, 0x76}, {0x25, 0x4B}, {0x2E, 0x53}, {0x5B, 0x5B}, {0x00, 0x00}, {0xFF, 0x00}, {0x07, 0x00}};
  for (const auto& c : cases) EXPECT_EQ(ScanCode(c.vk), c.scan) << "vk " << std::hex << c.vk;
}

TEST(KeyTablesTest, VirtualKeysToKeysyms) {
  struct {
    uint16_t vk, scan;
    bool extended;
    unsigned long keysym;
  } cases[] = {
      {'A', 0x1E, false, XK_a},           {'7', 0x08, false, XK_7},          {0x70, 0x3B, false, XK_F1},
      {0x87, 0x76, false, XK_F24},        {0x0D, 0x1C, false, XK_Return},    {0x0D, 0x1C, true, XK_KP_Enter},
      {0x10, 0x2A, false, XK_Shift_L},    {0x10, 0x36, false, XK_Shift_R},   {0x11, 0x1D, true, XK_Control_R},
      {0x12, 0x38, false, XK_Alt_L},      {0x12, 0x38, true, XK_Alt_R},      {0xA3, 0x1D, true, XK_Control_R},
      {0x25, 0x4B, true, XK_Left},        {0x25, 0x4B, false, XK_Left},      {0x64, 0x4B, false, XK_KP_4},
      {0xDE, 0x28, false, XK_apostrophe}, {0xAD, 0x20, true, XF86XK_AudioMute}, {0x07, 0, false, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Keysym(c.vk, c.scan, c.extended), c.keysym) << "vk " << std::hex << c.vk;
}

TEST(KeyTablesTest, KeysymsReadFromTheKeyboardToVirtualKeys) {
  struct {
    unsigned long keysym;
    uint16_t vk;
    bool extended;
  } cases[] = {
      {XK_a, 'A', false},           {XK_Q, 'Q', false},          {XK_5, '5', false},         {XK_F12, 0x7B, false},
      {XK_Return, 0x0D, false},     {XK_KP_Enter, 0x0D, true},   {XK_Shift_L, 0xA0, false},  {XK_Shift_R, 0xA1, false},
      {XK_Control_L, 0xA2, false},  {XK_Control_R, 0xA3, true},  {XK_Alt_L, 0xA4, false},    {XK_Alt_R, 0xA5, true},
      {XK_Super_L, 0x5B, true},     {XK_Super_R, 0x5C, true},    {XK_Tab, 0x09, false},      {XK_Escape, 0x1B, false},
      {XK_Left, 0x25, true},        {XK_KP_Left, 0x25, false},   {XK_KP_4, 0x64, false},     {XK_Delete, 0x2E, true},
      {XK_semicolon, 0xBA, false},  {XK_KP_Divide, 0x6F, true},  {XF86XK_AudioMute, 0xAD, true},
      {XK_space, 0x20, false},      {XK_udiaeresis, 0, false},
  };
  for (const auto& c : cases) {
    bool ext = !c.extended;
    EXPECT_EQ(VirtualKey(c.keysym, &ext), c.vk) << "keysym " << std::hex << c.keysym;
    EXPECT_EQ(ext, c.extended) << "keysym " << std::hex << c.keysym;
  }
  // Injection reads its keys back: every virtual key of a keysym names that keysym again.
  for (uint16_t vk : {uint16_t('A'), uint16_t(0x25), uint16_t(0xA3), uint16_t(0x5B), uint16_t(0xBD)}) {
    bool ext = false;
    unsigned long sym = Keysym(vk, ScanCode(vk), vk == 0xA3 || vk == 0x25 || vk == 0x5B);
    EXPECT_EQ(VirtualKey(sym, &ext), vk) << std::hex << vk;
  }
}

}  // namespace
}  // namespace qm::platform::keys
