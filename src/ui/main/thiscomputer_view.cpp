// Drawing the this-computer card: one column, top to bottom.
#include "core/app.h"
#include "ui/kit/fonts.h"
#include "ui/main/main_window.h"
#include "ui/main/thiscomputer.h"

namespace qm::ui {

namespace {

// A one-line text in the monospace face at 17 sp, for the ID and the password.
Label monoLine(const Theme& th, const std::string& text) {
  Label l = label(th, pal().Text(), text, 17);
  l.font = FontSpec{kMono, Weight::Normal};
  l.maxLines = 1;
  return l;
}

// A row whose items are centred vertically, as every row of the card.
Widget row(std::vector<FlexChild> children) {
  return [children = std::move(children)](const Ctx& c) { return Row(Align::Middle).Layout(c, children); };
}

}  // namespace

Dims drawThisComputer(Manager& m, const Ctx& ctx, const ThisComputerFrame& f) {
  core::App& app = *m.app;
  const Palette& p = pal();
  const Theme& th = m.th;
  const Tinted status = statusLine(f.serviceHosts, m.allow.value, f.brokers, f.sessions.size());
  const std::string password = app.Cfg->Password();
  auto saving = [&m](Widget w) { return Widget([&m, w](const Ctx& c) { return w(whileSaving(m, c)); }); };

  std::vector<FlexChild> rows{
      // Header: the title and its line, and the switch.
      Rigid(row({
          Flexed(1,
                 [&](const Ctx& c) {
                   return Column().Layout(c, {Rigid(m.sectionTitle("This computer")), Rigid(vspace(2)),
                                              Rigid(label(th, p.Muted(), "Allow remote access", 13))});
                 }),
          Rigid([&](const Ctx& c) { return toggle(c, m.allow, "Allow remote access", p.Accent(), p.Knob(), p.Control()); }),
      })),
      Rigid(vspace(10)),
      Rigid(row({
          Rigid([&](const Ctx& c) { return dot(c, status.color); }),
          Rigid(hspace(8)),
          Flexed(1, label(th, status.color, status.text, 13)),
      })),
      Rigid(vspace(14)),
      Rigid(divider),
      Rigid(vspace(14)),
      // The ID.
      Rigid(m.overline("Your ID")),
      Rigid(vspace(4)),
      Rigid(row({
          Flexed(1, monoLine(th, app.FormattedID())),
          Rigid(button(th, m.copyID, m.copyLabel("id", ctx), kSecondary)),
      })),
      // The password.
      Rigid(vspace(14)),
      Rigid(m.overline("Password")),
      Rigid(vspace(4)),
      Rigid(row({
          Flexed(1, monoLine(th, m.pwVisible ? password : maskPassword(password))),
          Rigid(button(th, m.showPw, m.pwVisible ? "Hide" : "Show", kSecondary)),
          Rigid(hspace(6)),
          Rigid(button(th, m.copyPw, m.copyLabel("pw", ctx), kSecondary)),
      })),
      Rigid(vspace(10)),
  };
  if (m.pwEditing) {
    rows.push_back(Rigid(saving([&](const Ctx& c) {
      return field(c, th, m.pwEditor, "New password (8 characters or more)", true);
    })));
    rows.push_back(Rigid(vspace(8)));
    rows.push_back(Rigid(saving(row({
        Rigid(button(th, m.savePw, "Save password", kPrimary).Default()),
        Rigid(hspace(6)),
        Rigid(button(th, m.cancelPw, "Cancel", kSecondary).Cancel()),
        Rigid(hspace(10)),
        Flexed(1, label(th, p.Bad(), m.pwError, 13)),
    }))));
  } else {
    rows.push_back(Rigid(saving(row({
        Rigid(button(th, m.newPw, "Generate new", kSecondary)),
        Rigid(hspace(6)),
        Rigid(button(th, m.changePw, "Set my own\xE2\x80\xA6", kSecondary)),
    }))));
  }
  rows.push_back(Rigid(vspace(12)));
  rows.push_back(Rigid(saving([&](const Ctx& c) {
    return checkBox(c, th, m.allowCtl, "Let viewers use the mouse and keyboard", 13, 20, p.Accent(), p.Text());
  })));
  const Tinted setting = settingStatus(m);
  if (!setting.text.empty()) {
    rows.push_back(Rigid(vspace(8)));
    rows.push_back(Rigid(label(th, setting.color, setting.text, 13)));
  }

  // The viewers connected now, when this process hosts.
  if (!f.serviceHosts && !f.sessions.empty()) {
    rows.push_back(Rigid(vspace(12)));
    rows.push_back(Rigid(divider));
    rows.push_back(Rigid(vspace(12)));
    rows.push_back(Rigid(m.overline("Connected now")));
    for (const host::SessionInfo& s : f.sessions) {
      rows.push_back(Rigid(vspace(8)));
      rows.push_back(Rigid(row({
          Flexed(1,
                 [&th, &p, name = s.Viewer, since = sinceLine(s)](const Ctx& c) {
                   return Column().Layout(c, {Rigid(label(th, p.Text(), name, 14)), Rigid(label(th, p.Muted(), since, 12))});
                 }),
          Rigid(button(th, m.kick[s.ID], "Disconnect", kDanger)),
      })));
    }
  }

  rows.push_back(Rigid(vspace(12)));
  rows.push_back(Rigid(divider));
  rows.push_back(Rigid(vspace(12)));
  rows.push_back(Rigid(m.overline("How to connect to this computer")));
  rows.push_back(Rigid(vspace(6)));
  rows.push_back(Rigid(label(th, p.Muted(),
                             "Open Quillomar on another computer, enter this ID and password, and press Connect. "
                             "Remote access must be switched on here.",
                             13)));
  return Column().Layout(ctx, rows);
}

}  // namespace qm::ui
