#include "support/xclip.h"

namespace qm::test {

XclipCopy::XclipCopy(const std::string& display, const std::string& data, const std::string& target) {
  std::string file = dir_ / "data";
  WriteFile(file, data);
  // -quiet keeps it in the foreground, so that it stays our child.
  child_ = Child({"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", file}, {{"DISPLAY", display}},
                 dir_ / "log");
}

RunResult XclipPaste(const std::string& display, const std::string& target) {
  return RunProgram({"xclip", "-selection", "clipboard", "-o", "-t", target}, {{"DISPLAY", display}}, "",
                    std::chrono::seconds(20));
}

}  // namespace qm::test
