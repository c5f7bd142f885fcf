#include "platform/x11/fake_input.h"

#include "platform/x11/desktops.h"
#include "platform/x11/keytables.h"

namespace qm::platform {

uint32_t FakeInput::SendInput(uint32_t count, const Input* inputs, int size) {
  std::lock_guard<std::mutex> lk(m_);
  calls_++;
  sent_.insert(sent_.end(), inputs, inputs + count);
  if (size != static_cast<int>(sizeof(Input))) return 0;
  if (desktops_ && !desktops_->ThreadOnInputDesktop()) return 0;
  if (fail_ != 0) {
    if (fail_ > 0) fail_--;
    return 0;
  }
  return count;
}

int FakeInput::GetSystemMetrics(int index) {
  std::lock_guard<std::mutex> lk(m_);
  switch (index) {
    case kXVirtualScreen: return left_;
    case kYVirtualScreen: return top_;
    case kCXVirtualScreen: return width_;
    case kCYVirtualScreen: return height_;
  }
  return 0;
}

uint32_t FakeInput::MapVirtualKey(uint32_t code, uint32_t mapType) {
  return mapType == kMapVKToVSC ? keys::ScanCode(code) : 0;
}

void FakeInput::SetVirtualScreen(int left, int top, int width, int height) {
  std::lock_guard<std::mutex> lk(m_);
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
}

void FakeInput::Fail(int n) {
  std::lock_guard<std::mutex> lk(m_);
  fail_ = n;
}

void FakeInput::RequireInputDesktop(Desktops* d) {
  std::lock_guard<std::mutex> lk(m_);
  desktops_ = d;
}

std::vector<Input> FakeInput::Sent() {
  std::lock_guard<std::mutex> lk(m_);
  return sent_;
}

int FakeInput::Calls() {
  std::lock_guard<std::mutex> lk(m_);
  return calls_;
}

void FakeInput::Clear() {
  std::lock_guard<std::mutex> lk(m_);
  sent_.clear();
  calls_ = 0;
}

}  // namespace qm::platform
