#include "platform/linux/clipboard_uri_list.h"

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

// The local path a URI names, or empty.
std::string pathOf(std::string_view uri) {
  constexpr std::string_view scheme = "file:";
  if (uri.size() < scheme.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return {};
  }
  uri.remove_prefix(scheme.size());
  if (uri.substr(0, 2) == "//") {
    uri.remove_prefix(2);
    size_t slash = uri.find('/');
    if (slash == std::string_view::npos || !localHost(uri.substr(0, slash))) return {};
    uri.remove_prefix(slash);
  }
  if (uri.empty() || uri[0] != '/') return {};
  std::string path;
  for (size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == '%') {
      int hi = i + 2 < uri.size() ? hexValue(uri[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(uri[i + 2]) : -1;
      if (lo < 0) return {};
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return {};
    path += c;
  }
  return path;
}

// A line of a list without its line end.
std::string_view trimmed(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isEntry(std::string_view line) { return !line.empty() && line[0] != '#'; }

std::optional<std::vector<std::string>> decodeLines(std::string_view data, bool skipFirst, size_t maxEntries) {
  std::vector<std::string> out;
  bool first = true;
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = trimmed(data.substr(0, end));
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    if (first && skipFirst) {
      first = false;
      continue;
    }
    first = false;
    if (!isEntry(line)) continue;
    if (out.size() == maxEntries) return std::nullopt;
    out.push_back(pathOf(line));
  }
  return out;
}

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

std::vector<std::string> DecodeURIList(std::string_view data) { return *decodeLines(data, false, SIZE_MAX); }

std::vector<std::string> DecodeGnomeCopiedFiles(std::string_view data) { return *decodeLines(data, true, SIZE_MAX); }

std::optional<std::vector<std::string>> DecodeURIList(std::string_view data, size_t maxEntries) {
  return decodeLines(data, false, maxEntries);
}

std::optional<std::vector<std::string>> DecodeGnomeCopiedFiles(std::string_view data, size_t maxEntries) {
  return decodeLines(data, true, maxEntries);
}

size_t URIListCounter::Count(std::string_view soFar) {
  for (;;) {
    size_t end = soFar.find('\n', seen_);
    if (end == std::string_view::npos) return entries_;
    std::string_view line = trimmed(soFar.substr(seen_, end - seen_));
    seen_ = end + 1;
    if (header_) {
      header_ = false;
    } else if (isEntry(line)) {
      ++entries_;
    }
  }
}

}  // namespace qm::platform
