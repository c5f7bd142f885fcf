#include "ui/kit/theme.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm::ui {
namespace {

// Every case leaves the process's palette light, as it starts.
class ThemeTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDark(false); }
};

TEST_F(ThemeTest, SwitchingCallsEachWatcherOnceAndOnlyOnChange) {
  ASSERT_FALSE(Dark());
  int a = 0, b = 0;
  auto ua = watchTheme([&] { a++; });
  auto ub = watchTheme([&] { b++; });

  SetDark(false);  // already light
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);

  SetDark(true);
  EXPECT_TRUE(Dark());
  EXPECT_EQ(&pal(), &DarkPalette());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);

  SetDark(true);  // no change, no call
  EXPECT_EQ(a, 1);

  ua();
  ua();  // a second unwatch changes nothing (and does not remove b)
  SetDark(false);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  ub();
}

TEST_F(ThemeTest, WatchersMayUnwatchThemselvesAndRegisterOthersWhileCalled) {
  auto self = std::make_shared<std::function<void()>>();
  int selfCalls = 0, laterCalls = 0;
  std::function<void()> later;
  *self = watchTheme([&] {
    selfCalls++;
    (*self)();  // a closing window unwatches itself from inside the call
    if (!later) later = watchTheme([&] { laterCalls++; });
  });
  SetDark(true);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(laterCalls, 0);  // registered during the call: not part of this round
  SetDark(false);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(laterCalls, 1);
  later();
}

TEST_F(ThemeTest, PaletteSlotsHoldTheirNamesAndColours) {
  struct Case {
    Slot slot;
    uint32_t light, dark;
    uint8_t lightAlpha, darkAlpha;
  };
  const Case cases[] = {
      {Slot::Accent, 0x007EFF, 0x007EFF, 0xFF, 0xFF}, {Slot::Text, 0x0A2843, 0xE4E4E4, 0xFF, 0xFF},
      {Slot::OnAccent, 0xFFFFFF, 0xFFFFFF, 0xFF, 0xFF}, {Slot::Window, 0xF4F7FB, 0x1E1E1E, 0xFF, 0xFF},
      {Slot::Bad, 0xC8283C, 0xF48771, 0xFF, 0xFF},     {Slot::BadBack, 0xFCE9EC, 0x4A2A27, 0xFF, 0xFF},
      {Slot::Selection, 0x007EFF, 0x007EFF, 0x44, 0x66}, {Slot::Scrim, 0x0A2843, 0x000000, 0x73, 0x99},
      {Slot::Faint, 0x93A9BE, 0x9D9D9D, 0xFF, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SlotName(c.slot));
    Color l = LightPalette()[c.slot], d = DarkPalette()[c.slot];
    Color wantL = rgb(c.light), wantD = rgb(c.dark);
    wantL.a = c.lightAlpha;
    wantD.a = c.darkAlpha;
    EXPECT_TRUE(l.SameRGBA(wantL));
    EXPECT_TRUE(d.SameRGBA(wantD));
    EXPECT_EQ(l.slot, c.slot);
    EXPECT_EQ(d.slot, c.slot);
  }
  // Every slot knows its own index, so drawings can be traced back to it.
  for (int i = 0; i < kSlots; i++) EXPECT_EQ(int(DarkPalette().slots[i].slot), i);
  EXPECT_STREQ(SlotName(Slot::Faint), "Faint");
}

TEST(Capitalize, UpperCasesTheFirstCharacterOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"the ID should be 20 characters long", "The ID should be 20 characters long"},
      {"Already", "Already"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // é becomes É, the rest stays
      {"3 tries", "3 tries"},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalize(c.in), c.want) << c.in;
}

TEST(Sentence, OneFinalPeriod) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wrong password", "Wrong password."},
      {"the service said: try again later.", "The service said: try again later."},  // no second period
      {"version 1.2.", "Version 1.2."},
      {"wait\xE2\x80\xA6", "Wait\xE2\x80\xA6."},  // an ellipsis is no period
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence(c.in), c.want) << c.in;
  EXPECT_EQ(withPeriod("could not sign out: no network"), "could not sign out: no network.");
  EXPECT_EQ(withPeriod("it ended."), "it ended.");
}

}  // namespace
}  // namespace qm::ui
