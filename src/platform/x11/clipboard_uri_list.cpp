#include "platform/x11/clipboard_uri_list.h"

#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>

namespace qm::platform {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool localHost(std::string_view host) {
  if (host.empty() || host == "localhost") return true;
  char name[HOST_NAME_MAX + 1] = {};
  return gethostname(name, sizeof name - 1) == 0 && host == name;
}

// What of a line is kept while its URI's host arrives: "file://", a host name and its "/".
constexpr size_t kMaxHead = 7 + HOST_NAME_MAX + 1;

// What ends a run of plain bytes in a path.
bool special(char c) { return c == '%' || c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

std::string FileURI(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    if (!ec) abs = p.string();
  }
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : abs) {
    if (unreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

std::string EncodeURIList(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += FileURI(p);
    out += "\r\n";
  }
  return out;
}

std::string EncodeGnomeCopiedFiles(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    out += '\n';
    out += FileURI(p);
  }
  return out;
}

std::vector<std::string> DecodeURIList(std::string_view data) {
  URIListReader r(false, SIZE_MAX);
  r.Add(data);
  return *r.Finish();
}

std::vector<std::string> DecodeGnomeCopiedFiles(std::string_view data) {
  URIListReader r(true, SIZE_MAX);
  r.Add(data);
  return *r.Finish();
}

URIListReader::URIListReader(bool gnome, size_t maxEntries, size_t maxName)
    : state_(gnome ? State::Header : State::LineStart), maxEntries_(maxEntries), maxName_(maxName) {}

bool URIListReader::Add(std::string_view piece) {
  size_t i = 0;
  while (!over_ && i < piece.size()) {
    if (!cr_) {
      // Runs that need no decision byte by byte are taken at once.
      if (state_ == State::Skip || state_ == State::Header) {
        i = std::min(piece.find('\n', i), piece.size());
        if (i == piece.size()) break;
      } else if (state_ == State::Path && escape_ == 0) {
        size_t end = i;
        while (end < piece.size() && !special(piece[end])) ++end;
        if (end - i > maxName_ - path_.size()) {
          refuse();
        } else {
          path_.append(piece.substr(i, end - i));
        }
        i = end;
        if (i == piece.size()) break;
      }
    }
    char c = piece[i++];
    if (cr_) {
      cr_ = false;
      if (c == '\n') {
        endLine();
        continue;
      }
      step('\r');  // not a line end: part of the line
      if (over_) break;
    }
    if (c == '\r') {
      cr_ = true;
    } else if (c == '\n') {
      endLine();
    } else {
      step(c);
    }
  }
  return !over_;
}

std::optional<std::vector<std::string>> URIListReader::Finish() {
  if (over_) return std::nullopt;
  cr_ = false;  // the last line's own line end, without its line feed
  endLine();
  return std::move(entries_);
}

void URIListReader::step(char c) {
  switch (state_) {
    case State::Header:
    case State::Skip:
      return;
    case State::LineStart:
      if (c == '#') {
        state_ = State::Skip;  // a comment
        return;
      }
      if (++count_ > maxEntries_) {
        over_ = true;
        return;
      }
      head_.clear();
      state_ = State::Head;
      head(c);
      return;
    case State::Head:
      head(c);
      return;
    case State::Path:
      path(c);
      return;
  }
}

// "file:" in any case, then the path ("file:/p"), or "//", a host of this computer and the
// path ("file:///p", "file://localhost/p").
void URIListReader::head(char c) {
  static constexpr std::string_view kScheme = "file:";
  head_ += c;
  size_t n = head_.size();
  if (n <= kScheme.size()) {
    if (std::tolower(static_cast<unsigned char>(c)) != kScheme[n - 1]) refuse();
  } else if (n == kScheme.size() + 1) {
    if (c != '/') refuse();
  } else if (n == kScheme.size() + 2 && c != '/') {
    path_.assign(1, '/');
    state_ = State::Path;
    path(c);
  } else if (n > kScheme.size() + 2 && c == '/') {
    if (!localHost(std::string_view(head_).substr(7, n - 8))) {
      refuse();
      return;
    }
    path_.assign(1, '/');
    state_ = State::Path;
  } else if (n >= kMaxHead) {
    refuse();  // no host of this computer has a name that long
  }
}

void URIListReader::path(char c) {
  if (escape_ > 0) {
    int v = hexValue(c);
    if (v < 0) {
      refuse();
      return;
    }
    if (--escape_ == 1) {
      high_ = v;
      return;
    }
    c = static_cast<char>(high_ * 16 + v);
  } else if (c == '%') {
    escape_ = 2;
    return;
  }
  if (c == '\0' || path_.size() == maxName_) {
    refuse();
    return;
  }
  path_ += c;
}

void URIListReader::endLine() {
  switch (state_) {
    case State::Header:
    case State::LineStart:
    case State::Skip:
      break;
    case State::Head:
      // Of what ends before its path, only "file:/" names a file here: the root.
      entry(head_.size() == 6 ? "/" : "");
      break;
    case State::Path:
      entry(escape_ > 0 ? "" : path_);
      break;
  }
  path_.clear();  // its room is used again by the next entry
  escape_ = 0;
  state_ = State::LineStart;
}

// A copy, without the room that decoding left over.
void URIListReader::entry(std::string_view path) { entries_.emplace_back(path); }

// The entry is no file here: it reads as empty, and the rest of its line is skipped.
void URIListReader::refuse() {
  entry("");
  path_.clear();
  escape_ = 0;
  state_ = State::Skip;
}

}  // namespace qm::platform
