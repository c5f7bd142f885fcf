// The document reader: expat tokenizes (well-formedness, matching end tags), the handlers below
// keep the subset's rules and stop at the first refusal.
#include <expat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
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

// The attributes an element's handling looks at, by local name: the refused ones in the order
// they are looked up, then the ones read. The first attribute of a local name counts.
constexpr std::array<std::string_view, 8> kRefused = {"stroke", "style",  "class",   "clip-path",
                                                       "mask",   "filter", "opacity", "fill-opacity"};
enum : size_t { kFill = kRefused.size(), kTransform, kViewBox, kD, kLooked };

class attributes {
 public:
  explicit attributes(const XML_Char** attrs) {
    static constexpr std::array<std::string_view, kLooked - kFill> kRead = {"fill", "transform", "viewBox", "d"};
    for (const XML_Char** a = attrs; a[0]; a += 2) {
      const std::string_view name = localName(a[0]);
      for (size_t k = 0; k < kLooked; ++k) {
        if ((k < kFill ? kRefused[k] : kRead[k - kFill]) != name) continue;
        if (!found_[k]) {
          found_[k] = true;
          values_[k] = a[1];
        }
        break;
      }
    }
  }
  // Empty when absent.
  std::string_view value(size_t k) const { return values_[k]; }

 private:
  std::array<std::string_view, kLooked> values_{};
  std::array<bool, kLooked> found_{};
};

// The inherited fill text is shared by every group below the element that set it: a copy per
// group would cost the text's length at every level of nesting.
struct group {
  std::shared_ptr<const std::string> fill;
  Affine m;
};

class reader {
 public:
  reader() { stack_.push_back({std::make_shared<const std::string>("#000000"), {}}); }

  void start(std::string_view element, const XML_Char** attrs) {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    const attributes at(attrs);
    const std::string_view name = localName(element);
    for (size_t k = 0; k < kRefused.size(); ++k) {
      if (!at.value(k).empty()) return fail(Errorf("logo: the %q attribute on <%s> is not supported", kRefused[k], name));
    }
    group g = stack_.back();
    if (std::string_view fill = at.value(kFill); !fill.empty()) g.fill = std::make_shared<const std::string>(fill);
    if (std::string_view t = at.value(kTransform); !t.empty()) {
      auto tm = parseTransform(t);
      if (!tm.ok()) return fail(tm.error());
      g.m = g.m.Then(*tm);
    }
    if (name == "g") {
      stack_.push_back(std::move(g));
    } else if (name == "svg") {
      if (Error err = viewBox(at.value(kViewBox))) return fail(err);
      stack_.push_back(std::move(g));
    } else if (name == "title" || name == "desc") {
      skip_ = 1;
    } else if (name == "path") {
      auto fill = parseColor(*g.fill);
      if (!fill.ok()) return fail(fill.error());
      Shape shape{.Fill = *fill};
      if (Error err = parsePath(at.value(kD), g.m, shape.Path)) return fail(err);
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

// Where the document type declaration lies in the input, by byte offsets.
struct doctype {
  size_t begin = std::string_view::npos, end = 0;
  bool seen() const { return end > begin; }
};

// One tokenizer run. Directives are ignored, but expat reads a document type declaration and
// would expand the entities and supply the attribute defaults it declares; so a run that meets
// one (findDoctype) notes where it lies and stops at the first element, to read again with it
// blanked out.
class run {
 public:
  explicit run(bool findDoctype) : p_(XML_ParserCreate(nullptr)) {
    if (!p_) return;
    r_.parser = p_;
    XML_SetUserData(p_, this);
    XML_SetElementHandler(
        p_,
        [](void* u, const XML_Char* name, const XML_Char** attrs) {
          auto* self = static_cast<run*>(u);
          if (self->doctype_.seen()) {
            self->again_ = true;
            XML_StopParser(self->p_, XML_FALSE);
            return;
          }
          if (!self->r_.sawElement) XML_SetDefaultHandler(self->p_, nullptr);  // the prolog is over
          self->r_.sawElement = true;
          self->r_.start(name, attrs);
        },
        [](void* u, const XML_Char*) { static_cast<run*>(u)->r_.end(); });
    if (findDoctype) {
      // The declaration's tokens come to the default handler while no handler of its own is
      // set; its first one is the "<!DOCTYPE" keyword.
      XML_SetDefaultHandler(p_, [](void* u, const XML_Char* s, int len) {
        auto* self = static_cast<run*>(u);
        if (self->doctype_.begin == std::string_view::npos && std::string_view(s, size_t(len)) == "<!DOCTYPE") {
          self->doctype_.begin = size_t(XML_GetCurrentByteIndex(self->p_));
        }
      });
      XML_SetEndDoctypeDeclHandler(p_, [](void* u) {
        auto* self = static_cast<run*>(u);
        self->doctype_.end = size_t(XML_GetCurrentByteIndex(self->p_) + XML_GetCurrentByteCount(self->p_));
      });
    }
  }
  ~run() {
    if (p_) XML_ParserFree(p_);
  }
  run(const run&) = delete;
  run& operator=(const run&) = delete;

  // Reads the input, given as consecutive pieces.
  Error read(std::initializer_list<std::span<const uint8_t>> pieces) {
    if (!p_) return Error::New("logo: out of memory for the XML reader");
    // expat takes int lengths: a larger piece goes in parts.
    constexpr size_t kPart = 1 << 20;
    XML_Status st = XML_STATUS_OK;
    const std::span<const uint8_t>* lastPiece = pieces.end() - 1;
    for (const auto& piece : pieces) {
      size_t at = 0;
      do {
        const size_t n = std::min(kPart, piece.size() - at);
        const bool last = &piece == lastPiece && at + n == piece.size();
        st = XML_Parse(p_, reinterpret_cast<const char*>(piece.data() + at), int(n), last);
        at += n;
      } while (st == XML_STATUS_OK && at < piece.size());
      if (st != XML_STATUS_OK) break;
    }
    if (r_.err_) return r_.err_;
    if (st == XML_STATUS_OK || again_) return {};
    const XML_Error code = XML_GetErrorCode(p_);
    // Input without any element (empty, blanks, a lone comment) is a document without artwork.
    if (code == XML_ERROR_NO_ELEMENTS && !r_.sawElement) return {};
    return Errorf("logo: %w", Errorf("XML syntax error on line %d, column %d: %s", uint64_t(XML_GetCurrentLineNumber(p_)),
                                    uint64_t(XML_GetCurrentColumnNumber(p_)) + 1, XML_ErrorString(code)));
  }

  // Whether the run stopped at the first element after a document type declaration.
  bool again() const { return again_; }
  const struct doctype& doctype() const { return doctype_; }
  Logo& logo() { return r_.logo_; }

 private:
  XML_Parser p_;
  reader r_;
  struct doctype doctype_;
  bool again_ = false;
};

// The declaration's bytes as blanks, keeping its line breaks so that later positions stay the
// same. expat gives byte offsets in the document's own encoding: UTF-16 (told by the "<" of
// "<!DOCTYPE" and a zero byte beside it) is blanked a 16-bit unit at a time.
std::string blanked(std::span<const uint8_t> data, const struct doctype& dt) {
  std::string out(reinterpret_cast<const char*>(data.data() + dt.begin), dt.end - dt.begin);
  const bool le = out.size() >= 2 && out[0] == '<' && out[1] == 0;
  const bool be = out.size() >= 2 && out[0] == 0 && out[1] == '<';
  auto isBreak = [](char lo, char hi) { return hi == 0 && (lo == '\n' || lo == '\r'); };
  if (le || be) {
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      char& lo = out[le ? i : i + 1];
      char& hi = out[le ? i + 1 : i];
      if (!isBreak(lo, hi)) {
        lo = ' ';
        hi = 0;
      }
    }
  } else {
    for (char& c : out) {
      if (c != '\n' && c != '\r') c = ' ';
    }
  }
  return out;
}

}  // namespace

Result<Logo> Parse(std::span<const uint8_t> data) {
  auto artwork = [](Logo& l) -> Result<Logo> {
    if (l.Size == 0 || l.Shapes.empty()) return Error::New("logo: no artwork found");
    return std::move(l);
  };
  struct doctype dt;
  {
    run first(true);
    QM_RETURN_IF_ERROR(first.read({data}));
    if (!first.again()) return artwork(first.logo());
    dt = first.doctype();
  }
  const std::string blank = blanked(data, dt);
  run again(false);
  QM_RETURN_IF_ERROR(again.read({data.subspan(0, dt.begin), AsBytes(blank), data.subspan(dt.end)}));
  return artwork(again.logo());
}

Result<Logo> Parse(std::string_view text) { return Parse(AsBytes(text)); }

}  // namespace qm::logo
