#include "files/names.h"

#include <array>

#include "base/format.h"
#include "base/utf8.h"

namespace qm::files {

bool reservedName(std::string_view upper) {
  static const std::array<std::string_view, 22> names = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (auto n : names) {
    if (n == upper) return true;
  }
  return false;
}

bool cleanElement(std::string_view e, std::string* out) {
  if (e.empty() || e == "." || e == "..") return false;
  std::string s;
  s.reserve(e.size());
  for (size_t i = 0; i < e.size();) {
    auto [r, n] = Utf8Decode(e, i);
    if (r == kRuneError && n == 1) {
      Utf8Append(s, kRuneError);  // each byte that is not UTF-8
    } else if (r < 32 || r == 127 || r == '<' || r == '>' || r == ':' || r == '"' || r == '/' || r == '\\' ||
               r == '|' || r == '?' || r == '*') {
      s += '_';
    } else {
      s.append(e.substr(i, n));
    }
    i += n;
  }
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.empty()) return false;
  std::string_view stem = std::string_view(s).substr(0, s.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (reservedName(Utf8ToUpper(stem))) s = "_" + s;
  if (s.size() > kMaxElementBytes) return false;
  *out = std::move(s);
  return true;
}

Result<std::vector<std::string>> cleanRel(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return Error::New("the file has no usable name");
  std::vector<std::string_view> parts;
  for (size_t i = 0;;) {
    size_t j = rel.find('/', i);
    parts.push_back(rel.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() > kMaxElements) return Error::New("the file is too many folders deep");
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (auto p : parts) {
    std::string clean;
    if (!cleanElement(p, &clean)) return Errorf("%q is not a name a file can be saved under", rel);
    out.push_back(std::move(clean));
  }
  return out;
}

std::string numbered(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot != 0 && name.find_first_of("/\\", dot) == std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return Format("%s (%d)%s", stem, n, ext);
}

}  // namespace qm::files
