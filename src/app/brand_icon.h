// The program's icon for the desktops' menus, drawn at installation time.
#pragma once

#include <string>

#include "base/result.h"

namespace qm::app {

// The brand mark as the windows show it (on its white disc), drawn at px x px pixels by the
// mark's own rasteriser, as PNG bytes.
Result<std::string> brandIconPNG(int px);

}  // namespace qm::app
