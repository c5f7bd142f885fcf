// The saved colour theme, read before any window opens.
#pragma once

#include <string>

namespace qm::config {

// "dark" when the settings file at `path` keeps the dark theme, otherwise "light" (also when
// the file cannot be read or decoded). Reads only the theme.
std::string SavedTheme(const std::string& path);

}  // namespace qm::config
