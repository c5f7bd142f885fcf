#include "ui/setup/uninstall_window.h"

namespace qm::ui {
namespace {

constexpr const char* kSubtitle = "Remove from this computer";
constexpr const char* kBusyText = "Removing\xE2\x80\xA6 approve the Windows prompt if one appears.";

Dims closeRow(UninstallWindow& w, const Ctx& ctx) {
  if (w.closeBtn.Clicked()) w.wiz.close();
  return Row(Align::Middle).Layout(ctx, {Rigid(button(w.wiz.th, w.closeBtn, "Close", kPrimary).Default().Cancel())});
}

Dims askPage(UninstallWindow& w, const Ctx& ctx) {
  Wizard& z = w.wiz;
  bool busy = z.state().first == kStepBusy;
  if (w.removeBtn.Clicked() && !busy && w.ops.Uninstall) {
    z.run([remove = w.ops.Uninstall, data = w.removeData.value] { return remove(data); });
  }
  if (w.cancelBtn.Clicked() && !busy) z.close();
  busy = z.state().first == kStepBusy;
  return Column().Layout(
      ctx, {Rigid(z.title("Remove Quillomar?")),
            Rigid(vspace(8)),
            Rigid(z.text("This removes the app, its Start menu shortcut and the background service. This computer will "
                         "no longer be reachable with Quillomar.")),
            Rigid(vspace(12)),
            Rigid([&](const Ctx& c) {
              return z.check(c.InputOff(busy), w.removeData, "Also delete this computer's ID, password and saved computers");
            }),
            Rigid(vspace(16)),
            Rigid([&](const Ctx& c) {
              return Row(Align::Middle).Layout(c.InputOff(busy), {Rigid(button(z.th, w.removeBtn, "Remove", kDanger).Default()),
                                                                  Rigid(hspace(6)),
                                                                  Rigid(button(z.th, w.cancelBtn, "Cancel", kSecondary).Cancel())});
            }),
            Rigid(vspace(10)),
            Rigid([&](const Ctx& c) { return z.status(c, kBusyText); })});
}

Dims donePage(UninstallWindow& w, const Ctx& ctx) {
  Wizard& z = w.wiz;
  return Column().Layout(ctx, {Rigid([&](const Ctx& c) { return z.doneLine(c, "Quillomar has been removed"); }),
                               Rigid(vspace(8)),
                               Rigid(z.text("This computer can no longer be reached with Quillomar.")),
                               Rigid(vspace(16)),
                               Rigid([&](const Ctx& c) { return closeRow(w, c); })});
}

Dims notInstalledPage(UninstallWindow& w, const Ctx& ctx) {
  Wizard& z = w.wiz;
  return Column().Layout(ctx, {Rigid(z.title("Quillomar is not installed")),
                               Rigid(vspace(8)),
                               Rigid(z.text("There is no installed copy on this computer to remove.")),
                               Rigid(vspace(16)),
                               Rigid([&](const Ctx& c) { return closeRow(w, c); })});
}

}  // namespace

UninstallWindow::UninstallWindow() = default;

UninstallWindow::~UninstallWindow() { wiz.wait(); }

std::unique_ptr<UninstallWindow> newUninstallWindow(UninstallOps ops) {
  auto w = std::make_unique<UninstallWindow>();
  w->ops = std::move(ops);
  return w;
}

Dims uninstallLayout(UninstallWindow& w, const Ctx& ctx) {
  if (!w.ops.Installed) {
    return w.wiz.page(ctx, kSubtitle, [&](const Ctx& c) { return notInstalledPage(w, c); }, "");
  }
  if (w.wiz.state().first == kStepDone) {
    return w.wiz.page(ctx, kSubtitle, [&](const Ctx& c) { return donePage(w, c); }, "");
  }
  return w.wiz.page(ctx, kSubtitle, [&](const Ctx& c) { return askPage(w, c); },
                    "Removing asks for administrator approval once.");
}

void uninstallLoop(UninstallWindow& w, const WizardSeams& seams) {
  w.wiz.loop("Remove Quillomar", [&w](const Ctx& ctx) { return uninstallLayout(w, ctx); }, 460, 400, seams);
}

void Uninstall(UninstallOps ops, const WizardSeams& seams) {
  auto w = newUninstallWindow(std::move(ops));
  uninstallLoop(*w, seams);
}

}  // namespace qm::ui
