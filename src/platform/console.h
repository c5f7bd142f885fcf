// The console of a process. The program has no console of its own on every platform it runs
// on; a console role gets its parent's terminal when its standard output goes nowhere.
#pragma once

#include <functional>
#include <string>

namespace qm::platform {

// True when standard output is an open file, pipe or terminal.
bool StdoutUsable();

// Gives the process a console where it has none: when standard output is not usable, the
// controlling terminal becomes standard output and standard error. Failures are silent.
void AttachConsole();

// A modal message box with an error icon, shown by the handler a window toolkit sets; it
// returns once the box is closed. Where it cannot be shown (no handler, or the handler says it
// could not: no display) "caption: text" goes to standard error and to the system log instead,
// and it gives false.
bool ShowErrorBox(const std::string& caption, const std::string& text);
// One line on standard error and in the system log (where one listens): what a program with no
// window to show it in has to say.
void ReportLine(const std::string& line);
// Shows the box and waits until it is closed; false when it could not be shown.
using MessageBoxHandler = std::function<bool(const std::string& caption, const std::string& text)>;
void SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace qm::platform
