// The version this executable reports, registers when it installs itself and compares releases
// with. The library's own definition gives the build's version; a test build of the program
// (an executable built for the suite only, never for users) defines its own in its main file,
// which the linker then takes instead, so a self-update has a newer real program to install.
#pragma once

#include <string>

namespace qm::app {

std::string programVersion();

}  // namespace qm::app
