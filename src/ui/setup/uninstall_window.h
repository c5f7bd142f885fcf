// The uninstaller window: removes the installed program, optionally with this computer's ID,
// password and saved computers. The removal comes in as UninstallOps; the record and its frame
// logic are apart from the loop, so they are tested without a display.
#pragma once

#include <memory>

#include "ui/kit/widgets.h"
#include "ui/setup/setup_ops.h"
#include "ui/setup/wizard.h"

namespace qm::ui {

struct UninstallWindow {
  UninstallWindow();
  ~UninstallWindow();  // waits for a running removal first

  Wizard wiz;
  UninstallOps ops;
  Bool removeData;  // unticked at the start
  Clickable removeBtn, cancelBtn, closeBtn;
};

std::unique_ptr<UninstallWindow> newUninstallWindow(UninstallOps ops);

// One frame of the window: its events, then its page.
Dims uninstallLayout(UninstallWindow& w, const Ctx& ctx);

// Runs the window of `w` until it is destroyed: "Remove Quillomar", 460 × 400 dp.
void uninstallLoop(UninstallWindow& w, const WizardSeams& seams = {});

// Opens the uninstaller window and returns when it is destroyed.
void Uninstall(UninstallOps ops, const WizardSeams& seams = {});

}  // namespace qm::ui
