#include "clip/open.h"

#include <chrono>
#include <thread>

namespace qm::clip {

namespace {
constexpr int kTries = 10;
constexpr auto kPause = std::chrono::milliseconds(10);
}  // namespace

bool open(platform::Clipboard& clipboard) {
  for (int i = 0; i < kTries; ++i) {
    if (clipboard.Open()) return true;
    std::this_thread::sleep_for(kPause);
  }
  return false;
}

Error errInUse() { return Error::New("clipboard: another program is using it"); }

Error errOutOfMemory() { return Error::New("clipboard: out of memory"); }

}  // namespace qm::clip
