// The installer window: installs this copy on the computer or updates the installed copy, then
// shows how to reach the computer. Everything that touches the system comes in as SetupOps;
// the window's record and its frame logic are apart from the window's loop, so they are tested
// without a display.
#pragma once

#include <memory>
#include <string>

#include "ui/kit/off_frame.h"
#include "ui/kit/widgets.h"
#include "ui/setup/setup_ops.h"
#include "ui/setup/wizard.h"

namespace qm::ui {

struct SetupWindow {
  SetupWindow();
  ~SetupWindow();  // waits for a running installation first: its follow-up writes into the record

  Wizard wiz;
  SetupOps ops;
  SetupChoice choice = 0;
  Bool withService, startMenu, openAfter;
  Clickable installBtn, cancelBtn;
  Clickable runBtn;  // "Run without installing"
  Editor dirEd;  // at most 240 characters
  Clickable browseBtn;
  // The folder dialog, open while it runs; it answers the folder chosen ("" when none). It may
  // outlive the window: closing the installer ends the process, and the dialog with it.
  OffFrame<std::string> browse{OffFrameEnd::LetGo};
  bool opened = false;    // the automatic start after installing was tried
  Clickable openBtn, closeBtn, copyID, copyPw, showPw;
  // Set by the installation's follow-up, under wiz.mu.
  std::string id, pw;
  bool hasIdent = false;
  bool pwVisible = false;

  // For an update (a copy is installed).
  bool update() const { return !ops.InstalledVersion.empty(); }
};

std::unique_ptr<SetupWindow> newSetupWindow(SetupOps ops);

// One frame of the window: its events, then its page.
Dims setupLayout(SetupWindow& w, const Ctx& ctx);

// Runs the window of `w` until it is destroyed: "Quillomar Setup", 520 × 540 dp.
void setupLoop(SetupWindow& w, const WizardSeams& seams = {});

// Opens the installer window and returns when it is destroyed: kRunUninstalled when the user
// chose to run this copy without installing it, else 0 (every other way of closing).
SetupChoice Setup(SetupOps ops, const WizardSeams& seams = {});

}  // namespace qm::ui
