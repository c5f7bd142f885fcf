#include "platform/x11/keytables.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>

namespace qm::platform::keys {
namespace {

struct Row {
  uint16_t vk;
  uint16_t scan;
  unsigned long keysym;
};

// Keys outside the letter, digit and function-key runs.
constexpr Row kRows[] = {
    {0x08, 0x0E, XK_BackSpace},    {0x09, 0x0F, XK_Tab},          {0x0C, 0x4C, XK_Clear},
    {0x0D, 0x1C, XK_Return},       {0x10, 0x2A, XK_Shift_L},      {0x11, 0x1D, XK_Control_L},
    {0x12, 0x38, XK_Alt_L},        {0x13, 0x45, XK_Pause},        {0x14, 0x3A, XK_Caps_Lock},
    {0x1B, 0x01, XK_Escape},       {0x20, 0x39, XK_space},        {0x21, 0x49, XK_Prior},
    {0x22, 0x51, XK_Next},         {0x23, 0x4F, XK_End},          {0x24, 0x47, XK_Home},
    {0x25, 0x4B, XK_Left},         {0x26, 0x48, XK_Up},           {0x27, 0x4D, XK_Right},
    {0x28, 0x50, XK_Down},         {0x2C, 0x54, XK_Print},        {0x2D, 0x52, XK_Insert},
    {0x2E, 0x53, XK_Delete},       {0x5B, 0x5B, XK_Super_L},      {0x5C, 0x5C, XK_Super_R},
    {0x5D, 0x5D, XK_Menu},         {0x5F, 0x5F, XF86XK_Sleep},    {0x60, 0x52, XK_KP_0},
    {0x61, 0x4F, XK_KP_1},         {0x62, 0x50, XK_KP_2},         {0x63, 0x51, XK_KP_3},
    {0x64, 0x4B, XK_KP_4},         {0x65, 0x4C, XK_KP_5},         {0x66, 0x4D, XK_KP_6},
    {0x67, 0x47, XK_KP_7},         {0x68, 0x48, XK_KP_8},         {0x69, 0x49, XK_KP_9},
    {0x6A, 0x37, XK_KP_Multiply},  {0x6B, 0x4E, XK_KP_Add},       {0x6C, 0x00, XK_KP_Separator},
    {0x6D, 0x4A, XK_KP_Subtract},  {0x6E, 0x53, XK_KP_Decimal},   {0x6F, 0x35, XK_KP_Divide},
    {0x90, 0x45, XK_Num_Lock},     {0x91, 0x46, XK_Scroll_Lock},  {0xA0, 0x2A, XK_Shift_L},
    {0xA1, 0x36, XK_Shift_R},      {0xA2, 0x1D, XK_Control_L},    {0xA3, 0x1D, XK_Control_R},
    {0xA4, 0x38, XK_Alt_L},        {0xA5, 0x38, XK_Alt_R},        {0xA6, 0x6A, XF86XK_Back},
    {0xA7, 0x69, XF86XK_Forward},  {0xA8, 0x67, XF86XK_Refresh},  {0xA9, 0x68, XF86XK_Stop},
    {0xAA, 0x65, XF86XK_Search},   {0xAB, 0x66, XF86XK_Favorites}, {0xAC, 0x32, XF86XK_HomePage},
    {0xAD, 0x20, XF86XK_AudioMute}, {0xAE, 0x2E, XF86XK_AudioLowerVolume},
    {0xAF, 0x30, XF86XK_AudioRaiseVolume}, {0xB0, 0x19, XF86XK_AudioNext},
    {0xB1, 0x10, XF86XK_AudioPrev}, {0xB2, 0x24, XF86XK_AudioStop}, {0xB3, 0x22, XF86XK_AudioPlay},
    {0xB4, 0x6C, XF86XK_Mail},     {0xBA, 0x27, XK_semicolon},    {0xBB, 0x0D, XK_equal},
    {0xBC, 0x33, XK_comma},        {0xBD, 0x0C, XK_minus},        {0xBE, 0x34, XK_period},
    {0xBF, 0x35, XK_slash},        {0xC0, 0x29, XK_grave},        {0xDB, 0x1A, XK_bracketleft},
    {0xDC, 0x2B, XK_backslash},    {0xDD, 0x1B, XK_bracketright}, {0xDE, 0x28, XK_apostrophe},
    {0xE2, 0x56, XK_less},
};

// The scan codes of the letters A to Z on the US layout.
constexpr std::array<uint16_t, 26> kLetterScan = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                  0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                  0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// F13 to F24 sit outside the first run of function-key codes.
constexpr std::array<uint16_t, 12> kF13Scan = {0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
                                               0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x76};

const Row* find(uint32_t vk) {
  for (const Row& r : kRows) {
    if (r.vk == vk) return &r;
  }
  return nullptr;
}

}  // namespace

uint16_t ScanCode(uint32_t vk) {
  if (vk >= '0' && vk <= '9') return vk == '0' ? 0x0B : static_cast<uint16_t>(0x02 + (vk - '1'));
  if (vk >= 'A' && vk <= 'Z') return kLetterScan[vk - 'A'];
  if (vk >= 0x70 && vk <= 0x79) return static_cast<uint16_t>(0x3B + (vk - 0x70));  // F1-F10
  if (vk == 0x7A) return 0x57;                                                     // F11
  if (vk == 0x7B) return 0x58;                                                     // F12
  if (vk >= 0x7C && vk <= 0x87) return kF13Scan[vk - 0x7C];
  const Row* r = find(vk);
  return r ? r->scan : 0;
}

unsigned long Keysym(uint16_t vk, uint16_t scan, bool extended) {
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x0D: return extended ? XK_KP_Enter : XK_Return;
    case 0x10: return scan == 0x36 ? XK_Shift_R : XK_Shift_L;
    case 0x11: return extended ? XK_Control_R : XK_Control_L;
    case 0x12: return extended ? XK_Alt_R : XK_Alt_L;
  }
  const Row* r = find(vk);
  return r ? r->keysym : 0;
}

uint16_t VirtualKey(unsigned long keysym, bool* extended) {
  struct Special {
    unsigned long keysym;
    uint16_t vk;
    bool extended;
  };
  // What the rows leave open: the keys with the extended prefix, the right-hand modifiers, and
  // the keypad without Num Lock (not extended: the separate block's keys are).
  static constexpr Special kSpecial[] = {
      {XK_KP_Enter, 0x0D, true},     {XK_Control_R, 0xA3, true},  {XK_Alt_R, 0xA5, true},
      {XK_ISO_Level3_Shift, 0xA5, true}, {XK_Shift_L, 0xA0, false}, {XK_Shift_R, 0xA1, false},
      {XK_Control_L, 0xA2, false},   {XK_Alt_L, 0xA4, false},      {XK_Meta_L, 0xA4, false},
      {XK_KP_Insert, 0x2D, false},   {XK_KP_Delete, 0x2E, false},  {XK_KP_Home, 0x24, false},
      {XK_KP_End, 0x23, false},      {XK_KP_Prior, 0x21, false},   {XK_KP_Next, 0x22, false},
      {XK_KP_Left, 0x25, false},     {XK_KP_Up, 0x26, false},      {XK_KP_Right, 0x27, false},
      {XK_KP_Down, 0x28, false},     {XK_KP_Begin, 0x0C, false},   {XK_KP_Divide, 0x6F, true},
      {XK_Num_Lock, 0x90, true},     {XK_Print, 0x2C, true},       {XK_Super_L, 0x5B, true},
      {XK_Super_R, 0x5C, true},      {XK_Menu, 0x5D, true},        {XK_Insert, 0x2D, true},
      {XK_Delete, 0x2E, true},       {XK_Home, 0x24, true},        {XK_End, 0x23, true},
      {XK_Prior, 0x21, true},        {XK_Next, 0x22, true},        {XK_Left, 0x25, true},
      {XK_Up, 0x26, true},           {XK_Right, 0x27, true},       {XK_Down, 0x28, true},
  };
  *extended = false;
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<uint16_t>('A' + (keysym - XK_a));
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<uint16_t>('A' + (keysym - XK_A));
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<uint16_t>('0' + (keysym - XK_0));
  if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<uint16_t>(0x70 + (keysym - XK_F1));
  for (const Special& s : kSpecial) {
    if (s.keysym == keysym) {
      *extended = s.extended;
      return s.vk;
    }
  }
  for (const Row& r : kRows) {
    if (r.keysym == keysym) {
      // The media keys sit behind the extended prefix, like the Windows keys.
      *extended = r.vk >= 0xA6 && r.vk <= 0xB7;
      return r.vk;
    }
  }
  return 0;
}

}  // namespace qm::platform::keys
