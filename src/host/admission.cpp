#include "host/admission.h"

#include <sodium.h>

#include <ctime>

#include "base/format.h"
#include "base/utf8.h"

namespace qm::host {

namespace {
bool isSpace(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 || r == 0xA0 ||
         r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}
}  // namespace

std::string cleanName(std::string_view name) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = Utf8Decode(name, i);
    i += n;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) continue;
    runes.push_back(r);
  }
  size_t b = 0, e = runes.size();
  while (b < e && isSpace(runes[b])) ++b;
  while (e > b && isSpace(runes[e - 1])) --e;
  if (e - b > kMaxViewerName) e = b + kMaxViewerName;
  std::string out;
  for (size_t i = b; i < e; ++i) Utf8Append(out, runes[i]);
  return out.empty() ? "Unknown computer" : out;
}

bool passwordMatches(std::string_view configured, std::string_view offered) {
  if (configured.empty() || configured.size() != offered.size()) return false;
  return sodium_memcmp(configured.data(), offered.data(), configured.size()) == 0;
}

bool Lockout::failed(TimePoint now) {
  std::erase_if(failures_, [&](TimePoint t) { return now - t >= kLockWindow; });
  failures_.push_back(now);
  if (static_cast<int>(failures_.size()) < kLockFailures) return false;
  lockedUntil_ = now + kLockFor;
  failures_.clear();
  return true;
}

std::string kitchenTime(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  int h = local.tm_hour % 12;
  if (h == 0) h = 12;
  return Format("%d:%02d%s", h, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace qm::host
