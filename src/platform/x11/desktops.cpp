#include "platform/x11/desktops.h"

#include <atomic>

#include "base/format.h"

namespace qm::platform {
namespace {

std::atomic<uint64_t> gTables{0};

// Each thread's desktop per table; a thread that never moved is on the table's first desktop.
thread_local std::map<uint64_t, std::string> tThreadDesktop;

Error invalidHandle() { return Errorf("the handle is invalid"); }

}  // namespace

Desktops::Desktops(std::string initial) : id_(++gTables), initial_(initial), input_(std::move(initial)) {
  permanent_[initial_] = next_++;
}

std::string Desktops::threadDesktopLocked() {
  auto it = tThreadDesktop.find(id_);
  return it != tThreadDesktop.end() ? it->second : initial_;
}

DesktopHandle Desktops::GetThreadDesktop() {
  std::lock_guard<std::mutex> lk(m_);
  std::string name = threadDesktopLocked();
  auto it = permanent_.find(name);
  if (it == permanent_.end()) it = permanent_.emplace(name, next_++).first;
  return it->second;
}

Result<DesktopHandle> Desktops::OpenInputDesktop() {
  std::lock_guard<std::mutex> lk(m_);
  if (failOpen_) return failOpen_;
  DesktopHandle h = next_++;
  open_[h] = input_;
  return h;
}

Result<std::string> Desktops::GetName(DesktopHandle h) {
  std::lock_guard<std::mutex> lk(m_);
  if (failName_) return Errorf("the desktop's name cannot be read");
  if (auto it = open_.find(h); it != open_.end()) return it->second;
  for (auto& [name, ph] : permanent_) {
    if (ph == h) return name;
  }
  return invalidHandle();
}

Error Desktops::SetThreadDesktop(DesktopHandle h) {
  std::lock_guard<std::mutex> lk(m_);
  if (failSet_) return failSet_;
  std::string name;
  if (auto it = open_.find(h); it != open_.end()) {
    name = it->second;
  } else {
    for (auto& [n, ph] : permanent_) {
      if (ph == h) name = n;
    }
    if (name.empty()) return invalidHandle();
  }
  tThreadDesktop[id_] = name;
  return {};
}

void Desktops::CloseDesktop(DesktopHandle h) {
  std::lock_guard<std::mutex> lk(m_);
  open_.erase(h);
}

bool Desktops::ThreadOnInputDesktop() {
  std::lock_guard<std::mutex> lk(m_);
  return threadDesktopLocked() == input_;
}

void Desktops::SwitchInputDesktop(const std::string& name) {
  std::lock_guard<std::mutex> lk(m_);
  input_ = name;
}

void Desktops::FailOpenInputDesktop(Error e) {
  std::lock_guard<std::mutex> lk(m_);
  failOpen_ = std::move(e);
}

void Desktops::FailSetThreadDesktop(Error e) {
  std::lock_guard<std::mutex> lk(m_);
  failSet_ = std::move(e);
}

void Desktops::FailGetName(bool fail) {
  std::lock_guard<std::mutex> lk(m_);
  failName_ = fail;
}

std::string Desktops::ThreadDesktopName() {
  std::lock_guard<std::mutex> lk(m_);
  return threadDesktopLocked();
}

int Desktops::OpenHandles() {
  std::lock_guard<std::mutex> lk(m_);
  return static_cast<int>(open_.size());
}

Desktops& SystemDesktops() {
  // Process-wide and never destroyed: the injection thread uses it until the process ends.
  static auto* desktops = new Desktops;
  return *desktops;
}

}  // namespace qm::platform
