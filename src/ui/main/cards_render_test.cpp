// The this-computer card, the background-service section and the install card in real windows
// under Xvfb, in both themes at both densities: kept as PNGs under the build tree
// (ui-renders/), with probe pixels and the layout tree checked here.
#include <gtest/gtest.h>

#include <regex>

#include "base/signal.h"
#include "support/mosquitto.h"
#include "support/xvfb_suite.h"
#include "ui/kit/render_testing.h"
#include "ui/main/cards_testing.h"
#include "ui/main/service_card.h"
#include "ui/main/thiscomputer.h"

namespace qm::ui {
namespace {

using testing::CardRig;
using testing::FindText;
using testing::Shot;

// A colour drawn at `alpha` over `back`.
Color over(Color c, Color back, float alpha) {
  auto mix = [&](uint8_t a, uint8_t b) { return uint8_t(std::lround(float(a) * alpha + float(b) * (1 - alpha))); };
  return Color{mix(c.r, back.r), mix(c.g, back.g), mix(c.b, back.b), 255};
}

class CardRenders : public testing::RenderSuite {
 protected:
  // The side column (376 dp, Sidebar) with the card at its inset, as the wide layout places it.
  Shot side(Manager& m, float heightDp, const Widget& content) {
    return testing::render({376, int(heightDp)}, scale(), [&](const Ctx& ctx) {
      syncTheme(m.th);
      fillRounded(ctx, ctx.cs.max, pal().Sidebar(), 0);
      return Inset::Uniform(16).Layout(ctx, [&](const Ctx& c) { return testing::inCard(c, 344, content); });
    });
  }

  // The card's content box: the Card fill's rectangle inset by 16 dp.
  Rect content(const Shot& s) const {
    for (const Node* f : s.tree.All("fill")) {
      if (f->slot == Slot::Card) return {{f->rect.min.x + dp(16), f->rect.min.y + dp(16)}, {f->rect.max.x - dp(16), f->rect.max.y - dp(16)}};
    }
    ADD_FAILURE() << "no card";
    return {};
  }
};

TEST_P(CardRenders, ThisComputerHostingWithViewers) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  testing::RigOptions o;
  o.broker = broker.TCPURL();
  CardRig rig(o);
  ASSERT_EQ(rig.error, "");
  ASSERT_TRUE(test::Eventually([&] { return rig.app->Bus->Connected() > 0; }));
  ASSERT_TRUE(rig.Hosting());
  ASSERT_TRUE(rig.Connect("Laptop"));
  ASSERT_TRUE(rig.Connect("Office PC"));
  Manager& m = *rig.m;

  Shot s = side(m, 860, [&](const Ctx& c) { return thisComputer(m, c); });
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("thiscomputer-hosting"), s.pixels, s.size));
  const Palette& p = pal();
  const Rect box = content(s);
  EXPECT_EQ(box.W(), dp(312));
  EXPECT_TRUE(testing::near(s.at(dp(4), dp(4)), p.Sidebar())) << testing::hex(s.at(dp(4), dp(4)));
  EXPECT_TRUE(testing::near(s.at(box.min.x - dp(8), box.min.y + dp(40)), p.Card())) << testing::hex(s.at(box.min.x - dp(8), box.min.y + dp(40)));

  // Header: the title at the left, the switch (on: its knob in Accent) at the right edge.
  const Node* title = s.tree.Find("This computer", "text");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->rect.min, box.min);
  EXPECT_EQ(title->font, "Inter Tight SemiBold");
  const Node* sw = s.tree.Find("Allow remote access", "switch");
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->role, "on");
  EXPECT_EQ(sw->rect.max.x, box.max.x);
  EXPECT_TRUE(testing::near(s.at(sw->rect.max.x - dp(10), (sw->rect.min.y + sw->rect.max.y) / 2), p.Accent(), 6));

  // The status: a dot in Link and the text in Link.
  const Node* status = FindText(s.tree, "Someone is connected to this computer.");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->slot, Slot::Link);
  const Node* dot = s.tree.All("dot").at(0);
  EXPECT_EQ(dot->slot, Slot::Link);
  EXPECT_TRUE(testing::near(s.mid(*dot), p.Link(), 8)) << testing::hex(s.mid(*dot));
  EXPECT_EQ(status->rect.min.x, dot->rect.max.x + dp(8));

  // The ID and the masked password in the monospace face, each 4 dp under its overline, the ID's
  // overline 14 dp under the first divider.
  const Node* idOver = s.tree.Find("YOUR ID", "text");
  const Node* id = s.tree.Find(rig.app->FormattedID(), "text");
  const Node* pw = s.tree.Find(maskPassword(rig.app->Cfg->Password()), "text");
  ASSERT_TRUE(idOver && id && pw);
  const Node* firstDivider = s.tree.All("divider").at(0);
  EXPECT_EQ(firstDivider->rect.W(), box.W());
  EXPECT_EQ(idOver->rect.min.y, firstDivider->rect.max.y + dp(14));
  EXPECT_EQ(id->font, "JetBrains Mono Normal");
  EXPECT_EQ(id->sp, 17);
  EXPECT_EQ(pw->font, "JetBrains Mono Normal");

  // Connected now: a row per viewer, its Disconnect button (danger) at the right edge.
  ASSERT_NE(s.tree.Find("CONNECTED NOW", "text"), nullptr);
  int kicks = 0;
  for (const Node* b : s.tree.All("button")) {
    if (b->text != "Disconnect") continue;
    kicks++;
    EXPECT_EQ(b->role, "danger");
    EXPECT_EQ(b->rect.max.x, box.max.x);
    Color c = s.at(b->rect.min.x + dp(5), (b->rect.min.y + b->rect.max.y) / 2);
    EXPECT_TRUE(testing::near(c, p.BadBack(), 4)) << testing::hex(c);
  }
  EXPECT_EQ(kicks, 2);
  const Node* laptop = s.tree.Find("Laptop", "text");
  ASSERT_NE(laptop, nullptr);
  EXPECT_EQ(laptop->sp, 14);
  // The instruction closes the card, in Muted.
  const Node* how = FindText(s.tree,
                             "Open Quillomar on another computer, enter this ID and password, and press Connect. Remote "
                             "access must be switched on here.");
  ASSERT_NE(how, nullptr);
  EXPECT_EQ(how->slot, Slot::Muted);
  EXPECT_EQ(how->rect.max.y, box.max.y);
}

TEST_P(CardRenders, ThisComputerOfTheServiceSavingAnOwnPassword) {
  Signal release;
  testing::RigOptions o;
  o.machine = true;
  o.serviceManaged = true;
  CardRig rig(o);
  struct Release {
    Signal& s;
    ~Release() { s.Close(); }
  } let{release};
  ASSERT_EQ(rig.error, "");
  Manager& m = *rig.m;
  m.svcRunning = true;
  m.svc.SaveSettings = [&](const config::Change&) {
    release.Wait();
    return Error();
  };
  m.pwEditing = true;
  m.pwError = "Use at least 8 characters.";
  m.pwEditor.SetText("abc");
  m.allowCtl.click.Click();  // a change of the input permission is being saved

  Shot s = side(m, 720, [&](const Ctx& c) { return thisComputer(m, c); });
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("thiscomputer-service-saving"), s.pixels, s.size));
  const Palette& p = pal();
  const Rect box = content(s);
  const Node* status = FindText(s.tree, "On. Reachable even when signed out, using the ID and password below.");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->slot, Slot::Good);
  const Node* saving = FindText(s.tree, "Saving\xE2\x80\xA6 Windows may ask for administrator approval.");
  ASSERT_NE(saving, nullptr);
  EXPECT_EQ(saving->slot, Slot::Muted);
  EXPECT_EQ(s.tree.Find("CONNECTED NOW", "text"), nullptr);

  // While the save runs, the field, its buttons and the check box take no input and look it.
  const Node* field = s.tree.Find("abc", "field");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->disabled);
  EXPECT_EQ(field->rect.W(), box.W());
  const Node* savePw = s.tree.Find("Save password", "button");
  ASSERT_NE(savePw, nullptr);
  EXPECT_TRUE(savePw->disabled);
  EXPECT_EQ(savePw->role, "primary");
  Color c = s.at(savePw->rect.min.x + dp(5), (savePw->rect.min.y + savePw->rect.max.y) / 2);
  EXPECT_TRUE(testing::near(c, over(p.Accent(), p.Card(), 0.6f), 6)) << testing::hex(c);
  EXPECT_TRUE(s.tree.Find("Let viewers use the mouse and keyboard", "checkbox")->disabled);
  const Node* err = FindText(s.tree, "Use at least 8 characters.");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->slot, Slot::Bad);
  EXPECT_EQ(err->rect.max.x, box.max.x);
  // The buttons' row, whose items are centred on its height, starts 8 dp under the field.
  EXPECT_EQ(std::min(savePw->rect.min.y, err->rect.min.y), field->rect.max.y + dp(8));
  // The switch and the copy buttons are not laid out through the saving context.
  EXPECT_FALSE(s.tree.Find("Allow remote access", "switch")->disabled);
}

TEST_P(CardRenders, ServiceSectionAndInstallCard) {
  CardRig rig;
  ASSERT_EQ(rig.error, "");
  Manager& m = *rig.m;
  ServiceState failed;
  failed.msg = "The administrator prompt was declined.";
  ServiceState removed;  // the service hosted at start and is gone now
  // The settings panel (520 dp, Card, inset 20) with the section in two states, and below it the
  // side column's install card.
  Shot s = testing::render({560, 760}, scale(), [&](const Ctx& ctx) {
    syncTheme(m.th);
    fillRounded(ctx, ctx.cs.max, pal().Window(), 0);
    return Inset::Uniform(20).Layout(ctx, [&](const Ctx& c) {
      return Column().Layout(c, {
          Rigid([&](const Ctx& x) {
            return card(x, [&](const Ctx& in) {
              return Column().Layout(in, {
                  Rigid([&](const Ctx& y) { return drawUnattended(m, y, unattendedView(false, failed)); }),
                  Rigid(vspace(14)), Rigid(divider), Rigid(vspace(16)),
                  Rigid([&](const Ctx& y) { return drawUnattended(m, y, unattendedView(true, removed)); }),
              });
            });
          }),
          Rigid(vspace(14)),
          Rigid([&](const Ctx& x) { return testing::inCard(x, 344, [&](const Ctx& in) { return installCard(m, in); }); }),
      });
    });
  });
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("service-section-install-card"), s.pixels, s.size));
  const Palette& p = pal();

  struct Title {
    const char* text;
  } titles[] = {{"Reach this computer when signed out"}, {"Unattended access"}, {"Install Quillomar"}};
  for (const Title& t : titles) {
    const Node* n = s.tree.Find(t.text, "text");
    ASSERT_NE(n, nullptr) << t.text;
    EXPECT_EQ(n->sp, 16);
    EXPECT_EQ(n->font, "Inter Tight SemiBold");
  }
  // The action row: the primary button, 12 dp, the failure in Bad.
  const Node* install = s.tree.Find("Install background service\xE2\x80\xA6", "button");
  ASSERT_NE(install, nullptr);
  EXPECT_FALSE(install->disabled);
  Color ic = s.at(install->rect.min.x + dp(5), (install->rect.min.y + install->rect.max.y) / 2);
  EXPECT_TRUE(testing::near(ic, p.Accent(), 4)) << testing::hex(ic);
  const Node* msg = FindText(s.tree, "The administrator prompt was declined.");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->slot, Slot::Bad);
  EXPECT_EQ(msg->rect.min.x, install->rect.max.x + dp(12));
  // The restart state: a Good dot, the notice, and 10 dp below it the primary restart button.
  const Node* notice = FindText(s.tree, "Background service removed. Restart Quillomar to finish.");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->slot, Slot::Text);
  const Node* dot = s.tree.All("dot").at(0);
  EXPECT_TRUE(testing::near(s.mid(*dot), p.Good(), 8)) << testing::hex(s.mid(*dot));
  const Node* restart = s.tree.Find("Restart Quillomar", "button");
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->rect.min.y, std::max(notice->rect.max.y, dot->rect.max.y) + dp(10));
  EXPECT_TRUE(testing::near(s.at(restart->rect.min.x + dp(5), (restart->rect.min.y + restart->rect.max.y) / 2), p.Accent(), 4));
  EXPECT_EQ(s.tree.Find("Remove background service\xE2\x80\xA6", "button"), nullptr);
  // The install card's secondary button.
  const Node* installApp = s.tree.Find("Install\xE2\x80\xA6", "button");
  ASSERT_NE(installApp, nullptr);
  Color sc = s.at(installApp->rect.min.x + dp(5), (installApp->rect.min.y + installApp->rect.max.y) / 2);
  EXPECT_TRUE(testing::near(sc, p.Secondary(), 4)) << testing::hex(sc);
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, CardRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

}  // namespace
}  // namespace qm::ui
