#include "base/format.h"

#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace qm {
namespace {

struct Spec {
  bool minus = false;
  bool zero = false;
  bool sharp = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

void pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  int n = static_cast<int>(Utf8RuneCount(body));
  if (spec.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width - n);
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string listText(const std::vector<std::string>& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) s += ' ';
    s += l[i];
  }
  s += ']';
  return s;
}

std::string plainText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Text: return std::string(a.text());
    case FmtArg::Kind::Int: return std::to_string(a.int_value());
    case FmtArg::Kind::Uint: return std::to_string(a.uint_value());
    case FmtArg::Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.float_value());
      return buf;
    }
    case FmtArg::Kind::Bool: return a.int_value() ? "true" : "false";
    case FmtArg::Kind::Err: return a.error() ? a.error().Message() : "<nil>";
    case FmtArg::Kind::Dur: return FormatDuration(Duration(a.int_value()));
    case FmtArg::Kind::List: return listText(a.list());
  }
  return {};
}

std::string badVerb(char verb, const FmtArg* a) {
  std::string s = "%!";
  s += verb;
  s += '(';
  s += a ? plainText(*a) : "MISSING";
  s += ')';
  return s;
}

std::string formatFloat(double v, const Spec& spec) {
  char buf[512];
  int prec = spec.precision < 0 ? 6 : std::min(spec.precision, 100);
  std::snprintf(buf, sizeof buf, spec.plus ? "%+.*f" : "%.*f", prec, v);
  return buf;
}

std::string formatHex(uint64_t v, bool negative, const Spec& spec, bool upper) {
  char buf[32];
  std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(v));
  std::string s = negative ? "-" : "";
  if (spec.sharp) s += upper ? "0X" : "0x";
  s += buf;
  return s;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, const FmtArg* args, size_t count, Error* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16);
  size_t next = 0;
  bool haveWrapped = false;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') spec.minus = true;
      else if (f == '0') spec.zero = true;
      else if (f == '#') spec.sharp = true;
      else if (f == '+') spec.plus = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (fmt[i] - '0');
      if (spec.width > 1000) spec.width = 1000;
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      spec.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        spec.precision = spec.precision * 10 + (fmt[i] - '0');
        if (spec.precision > 1000) spec.precision = 1000;
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    const FmtArg* a = next < count ? &args[next++] : nullptr;
    if (!a) {
      out += badVerb(verb, nullptr);
      continue;
    }
    using K = FmtArg::Kind;
    switch (verb) {
      case 'w':
        if (a->kind() == K::Err && wrapped && !haveWrapped) {
          *wrapped = a->error();
          haveWrapped = true;
        }
        [[fallthrough]];
      case 'v':
      case 's':
        if (verb == 's' && a->kind() != K::Text && a->kind() != K::Err && a->kind() != K::List &&
            a->kind() != K::Dur) {
          out += badVerb(verb, a);
          break;
        }
        if (a->kind() == K::Float && verb == 'v' && spec.precision >= 0) {
          pad(out, formatFloat(a->float_value(), spec), spec, true);
          break;
        }
        pad(out, plainText(*a), spec, a->kind() == K::Int || a->kind() == K::Uint);
        break;
      case 'q':
        if (a->kind() == K::Text) pad(out, Quote(a->text()), spec, false);
        else if (a->kind() == K::Err) pad(out, Quote(a->error().Message()), spec, false);
        else out += badVerb(verb, a);
        break;
      case 'd':
        if (a->kind() == K::Int || a->kind() == K::Uint) {
          std::string s = a->kind() == K::Int ? std::to_string(a->int_value()) : std::to_string(a->uint_value());
          if (spec.plus && s[0] != '-') s.insert(s.begin(), '+');
          pad(out, s, spec, true);
        } else {
          out += badVerb(verb, a);
        }
        break;
      case 'x':
      case 'X':
        if (a->kind() == K::Int) {
          int64_t v = a->int_value();
          uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          pad(out, formatHex(mag, v < 0, spec, verb == 'X'), spec, true);
        } else if (a->kind() == K::Uint) {
          pad(out, formatHex(a->uint_value(), false, spec, verb == 'X'), spec, true);
        } else if (a->kind() == K::Text) {
          static const char* digits = "0123456789abcdef";
          std::string s;
          for (unsigned char ch : a->text()) {
            s += digits[ch >> 4];
            s += digits[ch & 15];
          }
          pad(out, s, spec, false);
        } else {
          out += badVerb(verb, a);
        }
        break;
      case 'f':
        if (a->kind() == K::Float) pad(out, formatFloat(a->float_value(), spec), spec, true);
        else if (a->kind() == K::Int) pad(out, formatFloat(static_cast<double>(a->int_value()), spec), spec, true);
        else if (a->kind() == K::Uint) pad(out, formatFloat(static_cast<double>(a->uint_value()), spec), spec, true);
        else out += badVerb(verb, a);
        break;
      case 't':
        if (a->kind() == K::Bool) pad(out, plainText(*a), spec, false);
        else out += badVerb(verb, a);
        break;
      default:
        out += badVerb(verb, a);
    }
  }
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      out += plainText(args[k]);
    }
    out += ')';
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = Utf8Decode(s, i);
    if (r == kRuneError && n == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += "\\x";
          out += hex[(r >> 4) & 15];
          out += hex[r & 15];
        } else if (!Utf8IsPrint(r)) {
          char buf[16];
          if (r <= 0xffff) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, as the duration text wants.
std::string fracText(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec - digits.size() + 1, '0');
  std::string intPart = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? intPart : intPart + "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string body;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) body = std::to_string(u) + "ns";
    else if (u < 1000000ULL) body = fracText(u, 3) + "\xC2\xB5s";
    else body = fracText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = fracText(s * 1000000000ULL + frac, 9) + "s";
    if (h > 0) body = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0) body = std::to_string(m) + "m" + sec;
    else body = sec;
  }
  return neg ? "-" + body : body;
}

bool ParseDuration(std::string_view text, Duration* out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = Duration(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return false;
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return false;
    total += (whole + frac / scale) * mult;
    if (total > 9.2e18L) return false;
    s.remove_prefix(u);
  }
  int64_t ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  *out = Duration(neg ? -ns : ns);
  return true;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(kSpace) - a + 1));
}

}  // namespace qm
