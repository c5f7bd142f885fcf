#include "base/format.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  std::vector<std::string> names = {"a.txt", "b c"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s and %d", "text", 42), "text and 42"},
      {Format("%v %v %v", true, -3, 2.5), "true -3 2.5"},
      {Format("%q", "say \"hi\"\\\n\t\x01"), R"("say \"hi\"\\\n\t\x01")"},
      {Format("%q", "héllo ✓"), "\"héllo ✓\""},
      {Format("%q", std::string("bad\xff")), R"("bad\xff")"},
      {Format("%#x", 0x80070005u), "0x80070005"},
      {Format("%#x", 0), "0x0"},
      {Format("%x", 255), "ff"},
      {Format("%.1f", 1.25), "1.2"},  // round-half-even like printf
      {Format("%.1fs", 0.06), "0.1s"},
      {Format("%.0f fps", 29.6), "30 fps"},
      {Format("%.2f Mbps", 1.005), "1.00 Mbps"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("100%%"), "100%"},
      {Format("%v", names), "[a.txt b c]"},
      {Format("rtt %v", 23ms), "rtt 23ms"},
      {Format("%v", Error::New("boom")), "boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("%d", "x"), "%!d(x)"},
      {Format("%s", 1, 2), "%!s(1)%!(EXTRA 2)"},
      {Format("%d", uint64_t(18446744073709551615u)), "18446744073709551615"},
      {Format("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, DurationText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {23ms, "23ms"},
      {1204ms, "1.204s"},
      {1s, "1s"},
      {150s, "2m30s"},
      {3600s, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {Duration(1500000), "1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Format, ParseDuration) {
  struct Case {
    const char* text;
    bool ok;
    Duration want;
  } cases[] = {
      {"300ms", true, 300ms}, {"1.5h", true, 90min}, {"2h45m", true, 165min}, {"10s", true, 10s},
      {"0", true, 0ns},       {"-1s", true, -1s},    {"1us", true, 1us},      {"1\xC2\xB5s", true, 1us},
      {"", false, 0ns},       {"10", false, 0ns},    {"s", false, 0ns},       {"1x", false, 0ns},
      {".s", false, 0ns},     {"1.s", true, 1s},     {"1d", false, 0ns},
  };
  for (const auto& c : cases) {
    Duration got{};
    EXPECT_EQ(ParseDuration(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace qm
