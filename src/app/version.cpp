// Alone in its file: an executable that defines programVersion itself never pulls this in.
#include "app/version.h"

#include "base/buildinfo.h"

namespace qm::app {

std::string programVersion() { return std::string(build::kVersion); }

}  // namespace qm::app
