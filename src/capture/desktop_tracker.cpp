#include "capture/desktop_tracker.h"

#include <utility>

#include "base/format.h"

namespace qm::capture {

DesktopTracker NewDesktopTracker() { return NewDesktopTracker(platform::SystemDesktops()); }

DesktopTracker NewDesktopTracker(platform::Desktops& desktops) { return DesktopTracker(&desktops); }

DesktopTracker::DesktopTracker(platform::Desktops* desktops)
    : desktops_(desktops), original_(desktops->GetThreadDesktop()) {}

DesktopTracker::DesktopTracker(DesktopTracker&& o) noexcept
    : desktops_(o.desktops_),
      handle_(std::exchange(o.handle_, 0)),
      name_(std::move(o.name_)),
      original_(std::exchange(o.original_, 0)) {}

DesktopTracker& DesktopTracker::operator=(DesktopTracker&& o) noexcept {
  if (this != &o) {
    Close();
    desktops_ = o.desktops_;
    handle_ = std::exchange(o.handle_, 0);
    name_ = std::move(o.name_);
    original_ = std::exchange(o.original_, 0);
  }
  return *this;
}

DesktopTracker::~DesktopTracker() { Close(); }

Result<bool> DesktopTracker::Sync() {
  auto opened = desktops_->OpenInputDesktop();
  if (!opened.ok()) return Errorf("OpenInputDesktop: %w", opened.error());
  platform::DesktopHandle h = *opened;
  std::string name = desktops_->GetName(h).value_or("");
  if (handle_ != 0 && name == name_) {
    desktops_->CloseDesktop(h);
    return false;
  }
  if (Error err = desktops_->SetThreadDesktop(h)) {
    desktops_->CloseDesktop(h);
    return Errorf("SetThreadDesktop(%q): %w", name, err);
  }
  if (handle_ != 0) desktops_->CloseDesktop(handle_);
  handle_ = h;
  name_ = name;
  return true;
}

void DesktopTracker::Close() {
  if (original_ != 0) {
    desktops_->SetThreadDesktop(original_);
    original_ = 0;
  }
  if (handle_ != 0) {
    desktops_->CloseDesktop(handle_);
    handle_ = 0;
  }
}

}  // namespace qm::capture
