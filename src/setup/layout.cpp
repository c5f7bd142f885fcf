// Where the program is installed and what the registration says.
#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/folders.h"
#include "setup/internal.h"
#include "setup/setup.h"

namespace qm::setup {

namespace {

constexpr const char* kSetAside = "quillomar.old-";

bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string Paths::Exe() const { return Dir + "/" + kExeName; }

Result<Paths> DefaultPaths() {
  QM_ASSIGN_OR_RETURN(std::string programFiles, platform::ProgramFiles());
  Paths p;
  p.Dir = programFiles + "/" + kFolderName;
  p.Shortcut = platform::StartMenuAllUsers() + "/" + kShortcutName;
  p.RegRoot = platform::RegRoot::LocalMachine;
  p.RegPath = kRegPath;
  return p;
}

std::optional<Info> Registered(const Paths& paths) {
  auto key = platform::RegKey::Open(paths.RegRoot, paths.RegPath);
  if (!key.ok()) return std::nullopt;
  auto dir = (*key)->GetString("InstallLocation");
  if (!dir.ok() || dir->empty() || !isFile(*dir + "/" + kExeName)) return std::nullopt;
  Info info;
  info.Dir = *dir;
  info.Version = (*key)->GetString("DisplayVersion").value_or("");
  return info;
}

Result<Paths> RegisteredOrDefaultPaths() {
  QM_ASSIGN_OR_RETURN(Paths p, DefaultPaths());
  if (auto info = Registered(p)) p.Dir = info->Dir;
  return p;
}

bool IsInstalledCopy(const Paths& paths, const std::string& exe) { return detail::sameFile(exe, paths.Exe()); }

bool SameDir(const std::string& a, const std::string& b) {
  // Letter case counts: on this system other letters name another folder, unless the disk says
  // they are the same one.
  if (CleanDir(a) == CleanDir(b)) return true;
  return detail::sameFile(a, b);
}

std::string CleanDir(const std::string& dir) {
  std::string s = std::filesystem::path(dir).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace detail {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isOwnFile(const std::string& name) {
  const std::string exe = kExeName;
  const std::string setAside = kSetAside;
  return name == exe || name == exe + ".new" || (name.size() > setAside.size() && name.rfind(setAside, 0) == 0);
}

std::vector<std::string> ownFiles(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!isOwnFile(name)) continue;
    struct stat st{};
    if (::lstat((folder + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& name : ownFiles(folder)) {
    if (name != kExeName) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace detail

}  // namespace qm::setup
