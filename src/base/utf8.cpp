#include "base/utf8.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace qm {

std::pair<char32_t, size_t> Utf8Decode(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  if (left == 0) return {kRuneError, 0};
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

void Utf8Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
bool invalidAt(std::string_view s, size_t i, size_t* n) {
  auto [r, len] = Utf8Decode(s, i);
  *n = len;
  return r == kRuneError && len == 1;  // a real U+FFFD decodes with length 3
}
}  // namespace

bool Utf8Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (invalidAt(s, i, &n)) return false;
    i += n;
  }
  return true;
}

std::string Utf8Repair(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool lastBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (invalidAt(s, i, &n)) {
      if (!lastBad) out += replacement;
      lastBad = true;
    } else {
      out.append(s.substr(i, n));
      lastBad = false;
    }
    i += n;
  }
  return out;
}

size_t Utf8RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += Utf8Decode(s, i).second;
  return count;
}

namespace {
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}
}  // namespace

namespace {
template <bool upper>
std::string mapCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Utf8Decode(s, i);
    if (r == kRuneError && n == 1) {
      out += s[i];
    } else if (r < 0x80) {
      if constexpr (upper) out += static_cast<char>(r >= 'a' && r <= 'z' ? r - 32 : r);
      else out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r);
    } else if (!loc) {
      Utf8Append(out, r);
    } else {
      wint_t w = static_cast<wint_t>(r);
      Utf8Append(out, static_cast<char32_t>(upper ? towupper_l(w, loc) : towlower_l(w, loc)));
    }
    i += n;
  }
  return out;
}
}  // namespace

std::string Utf8ToUpper(std::string_view s) { return mapCase<true>(s); }
std::string Utf8ToLower(std::string_view s) { return mapCase<false>(s); }

bool Utf8IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE/F
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r > 0x10FFFF) return false;
  locale_t loc = utf8Locale();
  return loc ? iswprint_l(static_cast<wint_t>(r), loc) != 0 : true;
}

std::string_view Utf8TruncateBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  // Step back over continuation bytes so the cut lands on a rune boundary.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace qm
