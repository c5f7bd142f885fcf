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

// A modal message box with an error icon. Here it writes "caption: text" to standard error and
// to the system log; a window toolkit can take it over with SetMessageBoxHandler.
void ShowErrorBox(const std::string& caption, const std::string& text);
void SetMessageBoxHandler(std::function<void(const std::string& caption, const std::string& text)> handler);

}  // namespace qm::platform
