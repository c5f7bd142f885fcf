// What the roles share at start-up: what -install is handed, the process logger and its files,
// and the fatal-error path. Which roles there are is app/roles.h.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "app/flags.h"
#include "app/install_plan.h"
#include "base/error.h"
#include "base/log.h"

namespace qm::app {

// What -install is asked to do with the background service.
ServiceChoice InstallChoice(const Flags& f);
// The Start-menu wish of -install: no, yes, or unset.
std::optional<bool> StartMenuWish(const Flags& f);

// The process logger: "YYYY/MM/DD hh:mm:ss message" lines, to standard error until pointed
// at a file. Safe to use from any thread.
class ProcessLogger {
 public:
  static ProcessLogger& Get();
  void Write(const std::string& message);
  // Makes `f` the output (the logger owns it and closes the previous file); null means stderr.
  void SetOutput(std::FILE* f);
  Logf Func();

 private:
  ProcessLogger() = default;
  std::FILE* out_ = nullptr;
};

// One log line in the logger's format for the given local time.
std::string LogLine(const std::tm& local, const std::string& message);
// The same for the time now.
std::string LogLineNow(const std::string& message);

// `name` in the folder of the machine-wide settings; empty when that folder is not known.
std::string MachineLogPath(const std::string& name);
// Opens MachineLogPath(name) (truncated, 0644; a link in its place is not followed), its folder
// made 0755; null when that fails.
std::FILE* OpenMachineLog(const std::string& name);
// Makes OpenMachineLog(name) the logger's output. False, with nothing changed, when that fails.
bool LogTo(const std::string& name);

// Without a console: makes the folder of the settings file (0700) and points the logger at
// "quillomar.log" in it (0600, truncated; a link in its place is not followed). Failures leave
// logging on standard error.
void openWindowLog(const std::string& settingsPath);

// What a person reads when the program cannot start with its settings (`settingsPath`, the file
// it tried): what is wrong, where, and what to do, as sentences. A failure it does not know is
// its own text, capitalised, with a period.
std::string StartupSentence(const Error& err, const std::string& settingsPath);
// Said after the reason where there is no display for a window.
inline constexpr const char* kHeadlessHint =
    "To share this computer without a window, start Quillomar from a terminal as: quillomar -headless";

// Ends the process with status 1 after reporting `err`: an "error: ..." line on standard error
// with a console, otherwise the "Quillomar could not start" message box with StartupSentence
// (where no box can be shown, the same on standard error and in the system log, and then the
// hint to -headless).
[[noreturn]] void Fatal(bool console, const Error& err, const std::string& settingsPath = "");

// The window application where the window toolkit cannot start (no display): the failure to
// start with the settings when there is one (`settings`, the check of the file the window would
// open), else that there is no display (`why`, the toolkit's word), on standard error and in the
// system log, then the hint to -headless; status 1.
[[noreturn]] void NoDisplay(const std::string& why, const std::pair<Error, std::string>& settings);

}  // namespace qm::app
