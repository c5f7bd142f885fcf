#include "config/paths.h"

#include <sys/stat.h>

#include <vector>

#include "platform/folders.h"

namespace qm::config {

namespace {
constexpr const char* kFile = "/quillomar/config.json";
}

Result<std::string> DefaultPath() {
  QM_ASSIGN_OR_RETURN(std::string dir, platform::RoamingAppData());
  return dir + kFile;
}

Result<std::string> MachinePath() {
  QM_ASSIGN_OR_RETURN(std::string dir, platform::ProgramData());
  return dir + kFile;
}

Result<Resolved> Resolve() {
  auto machine = MachinePath();
  struct stat st{};
  if (machine.ok() && ::stat(machine->c_str(), &st) == 0) return Resolved{*machine, true};
  QM_ASSIGN_OR_RETURN(std::string user, DefaultPath());
  return Resolved{user, false};
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);  // ".." above the root stays at the root
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool IsMachinePath(const std::string& path) {
  auto machine = MachinePath();
  return machine.ok() && CleanPath(path) == CleanPath(*machine);
}

}  // namespace qm::config
