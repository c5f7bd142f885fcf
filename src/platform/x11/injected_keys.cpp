#include "platform/x11/injected_keys.h"

#include <charconv>

namespace qm::platform::x11 {

namespace {
constexpr std::string_view kPrefix = "_QUILLOMAR_INJECTED_KEY_";
}

std::string InjectedKeyMark(int keycode, bool down) {
  return std::string(kPrefix) + std::to_string(keycode) + (down ? "_DOWN" : "_UP");
}

bool ParseInjectedKeyMark(std::string_view name, int* keycode, bool* down) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  int code = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), code);
  if (ec != std::errc() || end == name.data() || code < 8 || code > 255) return false;
  const std::string_view rest(end, size_t(name.data() + name.size() - end));
  if (rest != "_DOWN" && rest != "_UP") return false;
  *keycode = code;
  *down = rest == "_DOWN";
  return true;
}

}  // namespace qm::platform::x11
