// The document reader: expat tokenizes (well-formedness, matching end tags), the handlers below
// keep the subset's rules and stop at the first refusal.
#include <expat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "logo/logo.h"
#include "logo/path.h"

namespace qm::logo {

namespace {

std::string_view localName(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Commas count as blanks; fields are split at runs of white space.
std::vector<std::string_view> fields(std::string& text) {
  std::replace(text.begin(), text.end(), ',', ' ');
  std::vector<std::string_view> out;
  std::string_view s = text;
  while (true) {
    s = trim(s);
    if (s.empty()) return out;
    size_t end = 0;
    while (end < s.size() && !isSpace(s[end])) ++end;
    out.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

Result<RGBA> parseColor(std::string_view s) {
  auto bad = [&] { return Errorf("logo: fill %q is not a #RRGGBB colour", s); };
  if (s.size() != 7 || s[0] != '#') return bad();
  uint8_t ch[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hexDigit(s[1 + 2 * i]), lo = hexDigit(s[2 + 2 * i]);
    if (hi < 0 || lo < 0) return bad();
    ch[i] = uint8_t(hi * 16 + lo);
  }
  return RGBA{ch[0], ch[1], ch[2], 255};
}

Result<Affine> parseTransform(std::string_view attr) {
  Affine m;
  std::string_view s = trim(attr);
  auto unreadable = [&] { return Errorf("logo: cannot read transform %q", attr); };
  while (!s.empty()) {
    const size_t open = s.find('('), close = s.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return unreadable();
    const std::string_view name = trim(s.substr(0, open));
    std::string inner(s.substr(open + 1, close - open - 1));
    std::vector<double> args;
    for (std::string_view f : fields(inner)) {
      double v;
      if (!ParseNumber(f, &v)) return unreadable();
      args.push_back(v);
    }
    Affine f;
    if (name == "translate" && (args.size() == 1 || args.size() == 2)) {
      f.e = args[0];
      f.f = args.size() == 2 ? args[1] : 0;
    } else if (name == "scale" && (args.size() == 1 || args.size() == 2)) {
      f.a = args[0];
      f.d = args.size() == 2 ? args[1] : args[0];
    } else {
      return Errorf("logo: transform %q is not supported", name);
    }
    m = m.Then(f);
    s = trim(s.substr(close + 1));
  }
  return m;
}

struct group {
  std::string fill;
  Affine m;
};

class reader {
 public:
  reader() { stack_.push_back({"#000000", {}}); }

  void start(std::string_view element, const XML_Char** attrs) {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    auto attr = [&](std::string_view want) -> std::string_view {
      for (const XML_Char** a = attrs; a[0]; a += 2) {
        if (localName(a[0]) == want) return a[1];
      }
      return {};
    };
    const std::string_view name = localName(element);
    for (const char* refused : {"stroke", "style", "class", "clip-path", "mask", "filter", "opacity", "fill-opacity"}) {
      if (!attr(refused).empty()) return fail(Errorf("logo: the %q attribute on <%s> is not supported", refused, name));
    }
    group g = stack_.back();
    if (std::string_view fill = attr("fill"); !fill.empty()) g.fill = fill;
    if (std::string_view t = attr("transform"); !t.empty()) {
      auto tm = parseTransform(t);
      if (!tm.ok()) return fail(tm.error());
      g.m = g.m.Then(*tm);
    }
    if (name == "g") {
      stack_.push_back(std::move(g));
    } else if (name == "svg") {
      if (Error err = viewBox(attr("viewBox"))) return fail(err);
      stack_.push_back(std::move(g));
    } else if (name == "title" || name == "desc") {
      skip_ = 1;
    } else if (name == "path") {
      auto fill = parseColor(g.fill);
      if (!fill.ok()) return fail(fill.error());
      Shape shape{.Fill = *fill};
      if (Error err = parsePath(attr("d"), g.m, shape.Path)) return fail(err);
      logo_.Shapes.push_back(std::move(shape));
      stack_.push_back(std::move(g));
    } else {
      fail(Errorf("logo: the <%s> element is not supported", name));
    }
  }

  void end() {
    if (skip_ > 0) {
      --skip_;
    } else if (stack_.size() > 1) {
      stack_.pop_back();
    }
  }

  Error viewBox(std::string_view attr) {
    std::string text(attr);
    auto f = fields(text);
    if (f.size() != 4) return Error::New("logo: the <svg> element needs a viewBox");
    double w, h;
    constexpr double kMax = std::numeric_limits<float>::max();
    // The side is kept as a float: it must be a positive number there too.
    if (f[0] != "0" || f[1] != "0" || !ParseNumber(f[2], &w) || !ParseNumber(f[3], &h) || w != h || !(w > 0) ||
        w > kMax || float(w) <= 0) {
      return Errorf("logo: the viewBox must be a square starting at 0 0, got %q", attr);
    }
    logo_.Size = float(w);
    return {};
  }

  void fail(Error err) {
    if (!err_) err_ = std::move(err);
    XML_StopParser(parser, XML_FALSE);
  }

  XML_Parser parser = nullptr;
  bool sawElement = false;
  Logo logo_;
  Error err_;

 private:
  std::vector<group> stack_;
  int skip_ = 0;
};

}  // namespace

Result<Logo> Parse(std::span<const uint8_t> data) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return Error::New("logo: out of memory for the XML reader");
  reader r;
  r.parser = p;
  XML_SetUserData(p, &r);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char** attrs) {
        auto* rd = static_cast<reader*>(u);
        rd->sawElement = true;
        rd->start(name, attrs);
      },
      [](void* u, const XML_Char*) { static_cast<reader*>(u)->end(); });

  // expat takes int lengths: a larger input goes in pieces.
  constexpr size_t kPiece = 1 << 20;
  size_t at = 0;
  XML_Status st = XML_STATUS_OK;
  do {
    const size_t n = std::min(kPiece, data.size() - at);
    const bool last = at + n == data.size();
    st = XML_Parse(p, reinterpret_cast<const char*>(data.data() + at), int(n), last);
    at += n;
  } while (st == XML_STATUS_OK && at < data.size());

  Error err = r.err_;
  if (!err && st != XML_STATUS_OK) {
    const XML_Error code = XML_GetErrorCode(p);
    // Input without any element (empty, blanks, a lone comment) is a document without artwork.
    if (!(code == XML_ERROR_NO_ELEMENTS && !r.sawElement)) {
      err = Errorf("logo: %w", Errorf("XML syntax error on line %d, column %d: %s",
                                      uint64_t(XML_GetCurrentLineNumber(p)),
                                      uint64_t(XML_GetCurrentColumnNumber(p)) + 1, XML_ErrorString(code)));
    }
  }
  XML_ParserFree(p);
  if (err) return err;
  if (r.logo_.Size == 0 || r.logo_.Shapes.empty()) return Error::New("logo: no artwork found");
  return std::move(r.logo_);
}

Result<Logo> Parse(std::string_view text) { return Parse(AsBytes(text)); }

}  // namespace qm::logo
