// Version texts and their order.
#include <cstdint>
#include <optional>
#include <string>

#include "release/release.h"

namespace qm::release {

namespace {

struct Version {
  int64_t numbers[3] = {0, 0, 0};
  std::string_view pre;
};

bool preChar(char c) {
  return c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A decimal number without sign or leading zeros; nothing when it does not fit in 63 bits.
std::optional<int64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<Version> parse(std::string_view text) {
  Version v;
  size_t dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    if (v.pre.empty()) return std::nullopt;
    for (char c : v.pre) {
      if (!preChar(c)) return std::nullopt;
    }
  }
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? core.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    v.numbers[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

}  // namespace

bool IsVersion(std::string_view version) { return parse(version).has_value(); }

bool Newer(std::string_view a, std::string_view b) {
  auto va = parse(a), vb = parse(b);
  if (!va || !vb) return va && !vb;
  for (int i = 0; i < 3; ++i) {
    if (va->numbers[i] != vb->numbers[i]) return va->numbers[i] > vb->numbers[i];
  }
  if (va->pre == vb->pre) return false;
  if (va->pre.empty()) return true;
  if (vb->pre.empty()) return false;
  return va->pre > vb->pre;  // byte order
}

}  // namespace qm::release
