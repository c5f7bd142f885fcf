#include "platform/system/protected.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>

#include "base/format.h"
#include "base/syserror.h"

namespace qm::platform {

namespace {

// As many links as the system follows in one lookup.
constexpr int kMaxLinks = 40;

// A folder others may write, where only the sticky bit keeps them from replacing root's entries.
bool othersWrite(const struct stat& st) {
  return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void pushElements(std::deque<std::string>& todo, const std::string& path) {
  std::deque<std::string> front;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) front.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  todo.insert(todo.begin(), front.begin(), front.end());
}

// walk, with the refusal noted in `found` (the last one met) while the lookup goes on.
Result<std::string> walkNoting(const std::string& path, bool missingOk, Error& found) {
  if (path.empty() || path[0] != '/') return SysError("resolve", path, EINVAL);
  std::deque<std::string> todo;
  pushElements(todo, path);
  std::string cur = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      cur = parentOf(cur);
      continue;
    }
    struct stat dir{};
    if (::stat(cur.c_str(), &dir) != 0) return SysError("stat", cur, errno);
    if (!S_ISDIR(dir.st_mode)) return SysError("resolve", path, ENOTDIR);
    if (std::string why = Exposure(cur, dir); !why.empty()) found = ExposedError(cur, why);
    const std::string next = join(cur, name);
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT || !missingOk) return SysError("stat", next, errno);
      std::string rest = next;
      for (const std::string& e : todo) {
        if (e == "..") return SysError("resolve", path, ENOENT);
        if (e != ".") rest += "/" + e;
      }
      return rest;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return SysError("resolve", path, ELOOP);
      // Others may replace their own entries in a sticky folder: only root's link stays put.
      if (st.st_uid != 0 && othersWrite(dir)) found = ExposedError(next, "belongs to " + AccountName(st.st_uid));
      std::error_code ec;
      const std::string to = std::filesystem::read_symlink(next, ec).string();
      if (ec) return SysError("resolve", next, ec.value());
      if (!to.empty() && to[0] == '/') cur.assign(1, '/');
      pushElements(todo, to);
      continue;
    }
    cur = next;
  }
  return cur;
}

// The folder `path` resolved as the system looks it up, every folder looked in checked. With
// `missingOk`, an element that does not exist ends the lookup and the rest is taken as it
// stands (it is made later). Of several folders that others can change, the refusal names the
// one nearest to the end.
Result<std::string> walk(const std::string& path, bool missingOk) {
  Error found;
  auto r = walkNoting(path, missingOk, found);
  if (found) return found;
  return r;
}

}  // namespace

Result<std::string> CheckRootOnly(const std::string& path) {
  // What is used afterwards is the resolved path, so the way to it is what counts; a link that
  // led there may change without changing that.
  std::error_code ec;
  const std::string resolved = std::filesystem::canonical(path, ec).string();
  if (ec) return SysError("resolve", path, ec.value());
  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0) return SysError("stat", resolved, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a program file", resolved);
  if (std::string why = Exposure(resolved, st); !why.empty()) return ExposedError(resolved, why);
  return walk(resolved, false);
}

Result<std::string> CheckRootOnlyFolder(const std::string& path, bool itself) {
  if (path.empty() || path[0] != '/') return SysError("resolve", path, EINVAL);
  std::string clean = path;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean == "/") {
    QM_ASSIGN_OR_RETURN(std::string root, walk("/", false));
    if (itself) {
      struct stat st{};
      if (::stat("/", &st) != 0) return SysError("stat", "/", errno);
      if (std::string why = Exposure("/", st); !why.empty()) return ExposedError("/", why);
    }
    return root;
  }
  const std::string name = clean.substr(clean.rfind('/') + 1);
  if (name == "." || name == "..") return SysError("resolve", path, EINVAL);
  Error found;
  auto way = walkNoting(parentOf(clean), !itself, found);
  if (!way.ok()) return found ? found : way.error();
  const std::string above = *way;
  const std::string folder = join(above, name);
  // The folder itself is looked up in the last folder above it, which must pass as well.
  struct stat dir{};
  if (::stat(above.c_str(), &dir) == 0) {
    if (std::string why = Exposure(above, dir); !why.empty()) return ExposedError(above, why);
  } else if (errno != ENOENT || itself) {
    return SysError("stat", above, errno);
  }
  if (found) return found;
  if (!itself) return folder;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return SysError("stat", folder, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("open", folder, ENOTDIR);
  if (std::string why = Exposure(folder, st); !why.empty()) return ExposedError(folder, why);
  return folder;
}

}  // namespace qm::platform
