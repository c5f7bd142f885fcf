// Test support: keys as an X server's own keyboard device makes them. XTest is aimed at the
// server's keyboard device instead of XTest's own, so programs see each key come from the
// keyboard, as a person's key would, and not as an injected one.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qm::test {

class DeviceKeyboard {
 public:
  explicit DeviceKeyboard(const std::string& display);
  ~DeviceKeyboard();
  DeviceKeyboard(const DeviceKeyboard&) = delete;
  DeviceKeyboard& operator=(const DeviceKeyboard&) = delete;

  bool ok() const { return impl_ != nullptr; }
  // Presses or releases the key that makes `keysym` (waits until the server has it).
  void Key(unsigned long keysym, bool down);
  // Presses the keys in order and releases them in the reverse order (Alt+Tab: {Alt_L, Tab}).
  void Chord(const std::vector<unsigned long>& keysyms);
  // Taps the key of each character (lower-case letters, digits, space).
  void Type(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
