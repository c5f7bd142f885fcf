#include "capture/display.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "platform/x11/screen.h"

namespace qm::capture {

Result<std::vector<Display>> Displays() { return Displays(platform::SystemScreen()); }

Result<std::vector<Display>> Displays(platform::Screen& screen) {
  static std::mutex listing;
  std::lock_guard<std::mutex> lk(listing);
  auto monitors = screen.Monitors();
  if (!monitors.ok()) return monitors.error();
  std::vector<Display> out;
  for (const auto& m : *monitors) {
    if (!m.ok()) continue;  // a monitor whose information cannot be read is left out
    out.push_back(Display{0, m->left, m->top, m->right - m->left, m->bottom - m->top, m->primary, m->device});
  }
  if (out.empty()) return Errorf("capture: no displays found");
  std::stable_sort(out.begin(), out.end(), [](const Display& a, const Display& b) {
    if (a.Primary != b.Primary) return a.Primary;
    if (a.X != b.X) return a.X < b.X;
    return a.Y < b.Y;
  });
  for (size_t i = 0; i < out.size(); i++) out[i].Index = static_cast<int>(i);
  return out;
}

void EnableDPIAwareness() {}

}  // namespace qm::capture
