// Drawing the background-service section and the install card.
#include "ui/main/main_window.h"
#include "ui/main/service_card.h"

namespace qm::ui {

Dims drawUnattended(Manager& m, const Ctx& ctx, const UnattendedView& v) {
  const Palette& p = pal();
  Widget tail;
  if (v.restart) {
    tail = [&](const Ctx& c) {
      return Column().Layout(c, {
          Rigid([&](const Ctx& r) {
            return Row(Align::Middle).Layout(r, {
                Rigid([&](const Ctx& d) { return dot(d, p.Good()); }),
                Rigid(hspace(8)),
                Flexed(1, label(m.th, p.Text(), v.notice, 13)),
            });
          }),
          Rigid(vspace(10)),
          Rigid(button(m.th, m.svcRelaunch, "Restart Quillomar", kPrimary)),
      });
    };
  } else {
    const bool install = v.action == UnattendedView::Install;
    ButtonStyle action = install ? button(m.th, m.svcInstall, "Install background service\xE2\x80\xA6", kPrimary)
                                 : button(m.th, m.svcUninstall, "Remove background service\xE2\x80\xA6", kSecondary);
    tail = [&, action](const Ctx& c) {
      return Row(Align::Middle).Layout(c, {
          Rigid([&, action](const Ctx& b) { return action(b.InputOff(v.disabled)); }),
          Rigid(hspace(12)),
          Flexed(1, label(m.th, v.messageColor, v.message, 13)),
      });
    };
  }
  return Column().Layout(ctx, {
      Rigid(m.sectionTitle(v.title)),
      Rigid(vspace(8)),
      Rigid(label(m.th, p.Muted(), v.text, 13)),
      Rigid(vspace(12)),
      Rigid(tail),
  });
}

Dims installCard(Manager& m, const Ctx& ctx) {
  if (m.installBtn.Clicked() && m.installApp) m.installApp();
  return Column().Layout(ctx, {
      Rigid(m.sectionTitle("Install Quillomar")),
      Rigid(vspace(8)),
      Rigid(label(m.th, pal().Muted(),
                  "You are running Quillomar without installing it. Installing adds it to the Start menu and keeps it "
                  "in a permanent place.",
                  13)),
      Rigid(vspace(12)),
      Rigid(button(m.th, m.installBtn, "Install\xE2\x80\xA6", kSecondary)),
  });
}

}  // namespace qm::ui
