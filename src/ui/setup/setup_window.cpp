#include "ui/setup/setup_window.h"

#include "base/format.h"
#include "ui/kit/theme.h"

namespace qm::ui {
namespace {

constexpr const char* kBusyText = "Installing\xE2\x80\xA6 approve the Windows prompt if one appears.";
constexpr const char* kBullet = "\xE2\x80\xA2";

// The folder dialog off the frame. Its task holds only copies (the operation, the folder typed,
// the redraw), so it may outlive the window: the dialog is the user's, and closing the installer
// ends the process anyway.
void startBrowse(SetupWindow& w) {
  std::function<void()> redraw;
  {
    std::lock_guard<std::mutex> lk(w.wiz.mu);
    redraw = w.wiz.redraw;
  }
  w.browse.Start(
      [browse = w.ops.Browse, start = TrimSpace(w.dirEd.Text())] {
        auto [dir, ok] = browse(start);
        return ok ? dir : std::string();
      },
      redraw);
}

void startInstall(SetupWindow& w) {
  InstallChoices c;
  if (!w.update()) c.Dir = TrimSpace(w.dirEd.Text());
  c.Service = w.withService.value;
  c.StartMenu = w.startMenu.value;
  auto follow = [&w] {
    if (!w.ops.Identity) return;
    auto [id, pw, known] = w.ops.Identity();
    std::lock_guard<std::mutex> lk(w.wiz.mu);
    w.id = std::move(id);
    w.pw = std::move(pw);
    w.hasIdent = known;
  };
  w.wiz.run([install = w.ops.Install, c] { return install(c); }, follow);
}

Dims folderRow(SetupWindow& w, const Ctx& ctx, bool busy) {
  if (w.update()) return w.wiz.mono(w.ops.Location)(ctx);
  const Ctx c = ctx.InputOff(busy || w.browse.Running());
  std::vector<FlexChild> row{Flexed(1, [&](const Ctx& x) { return field(x, w.wiz.th, w.dirEd, "Folder to install into", true); })};
  if (w.ops.Browse) {
    row.push_back(Rigid(hspace(6)));
    row.push_back(Rigid(button(w.wiz.th, w.browseBtn, "Browse\xE2\x80\xA6", kSecondary)));
  }
  return Row(Align::Middle).Layout(c, row);
}

Dims choices(SetupWindow& w, const Ctx& ctx, bool busy) {
  Wizard& z = w.wiz;
  const std::string note = w.ops.ServiceInstalled
                               ? "The background service is already installed and will be kept. Untick this to remove it."
                               : "Adds a background service that starts with Windows, so you can connect after a restart "
                                 "or from the sign-in screen. This switches remote access on.";
  Inset noteIn{0, 0, 8, 30};
  return Column().Layout(
      ctx.InputOff(busy),
      {Rigid([&](const Ctx& c) { return z.check(c, w.withService, "Keep this computer reachable when signed out (Recommended)"); }),
       Rigid([&](const Ctx& c) { return noteIn.Layout(c, z.text(note)); }),
       Rigid([&](const Ctx& c) { return z.check(c, w.startMenu, "Add Quillomar to the Start menu"); }),
       Rigid(vspace(4)),
       Rigid([&](const Ctx& c) { return z.check(c, w.openAfter, "Open Quillomar when it has installed"); })});
}

Dims askPage(SetupWindow& w, const Ctx& ctx) {
  Wizard& z = w.wiz;
  if (auto t = w.browse.Take()) {
    if (!t->empty()) w.dirEd.SetText(*t);
  }
  bool busy = z.state().first == kStepBusy;
  if (w.browseBtn.Clicked() && !busy && !w.browse.Running() && w.ops.Browse) startBrowse(w);
  if (w.cancelBtn.Clicked() && !busy) z.close();
  if (w.runBtn.Clicked() && !busy) {
    w.choice = kRunUninstalled;
    z.close();
  }
  if (w.installBtn.Clicked() && !busy && !w.browse.Running() && w.ops.Install) startInstall(w);
  busy = z.state().first == kStepBusy;

  const bool upd = w.update();
  const std::string explain =
      upd ? "Version " + w.ops.InstalledVersion + " is installed on this computer. This replaces it with version " +
                w.ops.Version + "."
          : "Installing puts Quillomar in a permanent place, so it keeps working if this file is moved or deleted.";
  auto buttons = [&](const Ctx& c) {
    const Ctx row = c.InputOff(busy);
    return Row(Align::Middle).Layout(
        row, {Rigid([&](const Ctx& x) {
                return button(z.th, w.installBtn, upd ? "Update" : "Install", kPrimary).Default()(x.InputOff(w.browse.Running()));
              }),
              Rigid(hspace(6)), Rigid(button(z.th, w.runBtn, "Run without installing", kSecondary)),
              Rigid(hspace(6)), Rigid(button(z.th, w.cancelBtn, "Cancel", kSecondary).Cancel())});
  };
  return Column().Layout(ctx, {Rigid(z.title(upd ? "Update Quillomar" : "Install Quillomar")),
                               Rigid(vspace(8)),
                               Rigid(z.text(explain)),
                               Rigid(vspace(14)),
                               Rigid(z.overline("Installs to")),
                               Rigid(vspace(4)),
                               Rigid([&](const Ctx& c) { return folderRow(w, c, busy); }),
                               Rigid(vspace(14)),
                               Rigid(divider),
                               Rigid(vspace(10)),
                               Rigid([&](const Ctx& c) { return choices(w, c, busy); }),
                               Rigid(vspace(16)),
                               Rigid(buttons),
                               Rigid(vspace(10)),
                               Rigid([&](const Ctx& c) { return z.status(c, kBusyText); })});
}

Dims donePage(SetupWindow& w, const Ctx& ctx) {
  Wizard& z = w.wiz;
  if (w.openBtn.Clicked()) {
    if (w.ops.Launch) (void)w.ops.Launch();
    z.close();
  }
  if (w.closeBtn.Clicked()) z.close();
  std::string id, pw;
  bool known;
  {
    std::lock_guard<std::mutex> lk(z.mu);
    id = w.id;
    pw = w.pw;
    known = w.hasIdent;
  }
  if (w.copyID.Clicked()) z.copy(ctx, "id", id);
  if (w.copyPw.Clicked()) z.copy(ctx, "pw", pw);
  if (w.showPw.Clicked()) w.pwVisible = !w.pwVisible;

  std::string shown;
  if (w.pwVisible) {
    shown = pw;
  } else {
    for (size_t i = 0; i < pw.size(); i++) shown += kBullet;  // one for each byte, as the length tells
  }
  auto idRow = [&](const Ctx& c) {
    return Row(Align::Middle).Layout(
        c, {Flexed(1, z.mono(id)), Rigid(button(z.th, w.copyID, z.copyLabel(c, "id"), kSecondary))});
  };
  auto pwRow = [&](const Ctx& c) {
    return Row(Align::Middle).Layout(c, {Flexed(1, z.mono(shown)),
                                         Rigid(button(z.th, w.showPw, w.pwVisible ? "Hide" : "Show", kSecondary)),
                                         Rigid(hspace(6)),
                                         Rigid(button(z.th, w.copyPw, z.copyLabel(c, "pw"), kSecondary))});
  };
  std::vector<FlexChild> col{Rigid([&](const Ctx& c) { return z.doneLine(c, "Quillomar is installed"); }),
                             Rigid(vspace(8))};
  if (known) {
    col.insert(col.end(), {Rigid(z.text("This computer can now be reached even when it is signed out. To connect to it "
                                        "from another computer you need its ID and password:")),
                           Rigid(vspace(14)), Rigid(z.overline("ID")), Rigid(vspace(4)), Rigid(idRow),
                           Rigid(vspace(12)), Rigid(z.overline("Password")), Rigid(vspace(4)), Rigid(pwRow)});
  } else {
    col.push_back(Rigid(z.text("You can open it from the Start menu. Remote access to this computer stays off until "
                               "you switch it on in the app.")));
  }
  col.insert(col.end(), {Rigid(vspace(16)), Rigid([&](const Ctx& c) {
                           return Row(Align::Middle).Layout(c, {Rigid(button(z.th, w.openBtn, "Open Quillomar", kPrimary).Default()),
                                                                Rigid(hspace(6)),
                                                                Rigid(button(z.th, w.closeBtn, "Close", kSecondary).Cancel())});
                         })});
  return Column().Layout(ctx, col);
}

}  // namespace

SetupWindow::SetupWindow() { dirEd.maxChars = 240; }

SetupWindow::~SetupWindow() { wiz.wait(); }

std::unique_ptr<SetupWindow> newSetupWindow(SetupOps ops) {
  auto w = std::make_unique<SetupWindow>();
  w->withService.value = ops.ServiceInstalled || ops.InstalledVersion.empty();
  w->startMenu.value = ops.StartMenu;
  w->openAfter.value = true;
  w->dirEd.SetText(ops.Location);
  w->ops = std::move(ops);
  return w;
}

Dims setupLayout(SetupWindow& w, const Ctx& ctx) {
  const int step = w.wiz.state().first;
  const std::string subtitle = w.update() ? "Update the installed copy" : "Install on this computer";
  if (step == kStepDone && w.openAfter.value && !w.opened) {
    w.opened = true;
    // A start that fails keeps the done page, where "Open Quillomar" can try again.
    if (!w.ops.Launch || !w.ops.Launch()) w.wiz.close();
  }
  if (step == kStepDone) {
    return w.wiz.page(ctx, subtitle, [&](const Ctx& c) { return donePage(w, c); }, "Version " + w.ops.Version + ".");
  }
  return w.wiz.page(ctx, subtitle, [&](const Ctx& c) { return askPage(w, c); },
                    "Installing asks for administrator approval once. Version " + w.ops.Version + ".");
}

void setupLoop(SetupWindow& w, const WizardSeams& seams) {
  w.wiz.loop("Quillomar Setup", [&w](const Ctx& ctx) { return setupLayout(w, ctx); }, 520, 540, seams);
}

SetupChoice Setup(SetupOps ops, const WizardSeams& seams) {
  auto w = newSetupWindow(std::move(ops));
  setupLoop(*w, seams);
  return w->choice;
}

}  // namespace qm::ui
