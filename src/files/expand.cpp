#include "files/expand.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "files/names.h"
#include "files/paths.h"

namespace qm::files {

namespace {

const char* kTooMany = "that is more files than can be sent at once (the limit is 10,000)";

bool tooMany(const Expansion& x) { return x.items.size() > static_cast<size_t>(kMaxFiles); }

std::vector<std::string> entriesOf(const std::string& dir, bool* ok) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  *ok = d != nullptr;
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Adds the sendable files below `dir`; `prefix` is their shown name so far ("folder/...").
Error walk(const std::string& dir, const std::string& prefix, Expansion* x) {
  bool ok = false;
  for (const auto& n : entriesOf(dir, &ok)) {
    std::string path = joinPath(dir, n);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (sendable(path, st)) {
      if (tooMany(*x)) return Error::New(kTooMany);
      x->items.push_back({path, prefix + "/" + n, st.st_size});
      x->total += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      if (Error e = walk(path, prefix + "/" + n, x)) return e;
    }
  }
  return {};
}

}  // namespace

bool sendable(const std::string& path, const struct stat& info) {
  // Linux has no other kind of entry that stands for a file (no reparse points).
  return S_ISREG(info.st_mode);
}

Result<Expansion> expand(const std::vector<std::string>& paths) {
  Expansion x;
  for (const auto& raw : paths) {
    std::string path = cleanPath(raw);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
    std::string base = baseName(path);
    if (sendable(path, st)) {
      x.items.push_back({path, base, st.st_size});
      x.total += st.st_size;
      x.names.push_back(base);
    } else if (S_ISDIR(st.st_mode)) {
      if (Error e = walk(path, base, &x)) return e;
      x.names.push_back(base);
    }
    if (tooMany(x)) return Error::New(kTooMany);
  }
  return x;
}

}  // namespace qm::files
