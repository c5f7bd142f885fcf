// The platform's pickers answered by the toolkit's, as the window application registers them:
//   picker_window files            pickFiles("Send files to the remote computer")
//   picker_window folder START     browseFolder("Choose a folder", START)
// What the caller gets goes to standard output: "picked PATH" for each file and "done N", or
// "folder PATH" or "cancelled".
#include <cstdio>
#include <string>

#include "platform/shell.h"
#include "ui/kit/picker.h"
#include "ui/kit/window.h"

using namespace qm;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "files" && argc == 2) && !(mode == "folder" && argc == 3)) {
    std::fprintf(stderr, "usage: picker_window files | picker_window folder START\n");
    return 2;
  }
  const std::string start = argc > 2 ? argv[2] : "";
  platform::SetPickerHandler(ui::toolkitPicker());
  ui::Main([mode, start] {
    if (mode == "files") {
      std::vector<std::string> got = platform::pickFiles("Send files to the remote computer");
      for (const std::string& p : got) std::printf("picked %s\n", p.c_str());
      std::printf("done %zu\n", got.size());
    } else {
      auto [folder, chosen] = platform::browseFolder("Choose a folder", start);
      if (chosen) {
        std::printf("folder %s\n", folder.c_str());
      } else {
        std::printf("cancelled\n");
      }
    }
    std::fflush(stdout);
  });
}
