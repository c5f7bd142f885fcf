#include "platform/protected.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/syserror.h"

namespace qm::platform {

namespace {

// Why others than root can change `path`, or empty when they cannot.
std::string exposure(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) return Format("%s belongs to uid %d", path, st.st_uid);
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return "";
  if (st.st_mode & S_IWOTH) return Format("%s can be written by every user", path);
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return Format("%s can be written by group %d", path, st.st_gid);
  return "";
}

Error exposed(std::string why) {
  std::string text = why;
  return Error::WithValue(Exposed{std::move(why)}, std::move(text));
}

}  // namespace

Result<std::string> CheckRootOnly(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return SysError("resolve", path, errno);
  std::filesystem::path p(real);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return SysError("stat", p.string(), errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a program file", p.string());
  if (std::string why = exposure(p.string(), st); !why.empty()) return exposed(why);
  for (p = p.parent_path();; p = p.parent_path()) {
    if (::stat(p.c_str(), &st) != 0) return SysError("stat", p.string(), errno);
    if (std::string why = exposure(p.string(), st); !why.empty()) return exposed(why);
    if (p == p.parent_path()) break;
  }
  return std::string(real);
}

}  // namespace qm::platform
