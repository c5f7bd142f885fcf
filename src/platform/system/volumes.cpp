#include "platform/system/volumes.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/syserror.h"

namespace qm::platform {

namespace {

// File systems whose files live on another computer.
constexpr std::string_view kNetworkTypes[] = {
    "nfs",     "nfs4",      "cifs",   "smb3",    "smbfs",       "ncpfs",       "afs",        "coda",
    "ceph",    "glusterfs", "lustre", "orangefs", "beegfs",     "davfs",       "fuse.sshfs", "fuse.rclone",
    "fuse.s3fs", "fuse.glusterfs", "fuse.davfs2",
};

// File systems whose files live in memory or are made up by the system: gone, or never there,
// after a restart.
constexpr std::string_view kMemoryTypes[] = {
    "tmpfs",  "ramfs",   "proc",      "sysfs",    "devtmpfs", "devpts",  "cgroup",  "cgroup2",
    "mqueue", "debugfs", "tracefs",   "securityfs", "pstore", "efivarfs", "bpf",    "configfs",
    "fusectl", "hugetlbfs", "binfmt_misc", "nsfs", "rpc_pipefs", "selinuxfs", "autofs",
};

std::mutex seamMu;
VolumeSeam volumeSeam;

// A field of the mount table, with its octal escapes (\040 for a blank and so on) undone.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the mount point `mount` holds `path` (both resolved).
bool holds(const std::string& mount, const std::string& path) {
  if (mount == "/") return true;
  return path.compare(0, mount.size(), mount) == 0 && (path.size() == mount.size() || path[mount.size()] == '/');
}

bool sysRemovable(const std::string& device) {
  const std::string base = "/sys/dev/block/" + device;
  auto flag = [](const std::string& file) {
    std::ifstream in(file);
    int v = 0;
    return (in >> v) && v == 1;
  };
  // A partition carries no flag of its own: its disk's folder is the one above it.
  std::error_code ec;
  if (std::filesystem::exists(base + "/partition", ec)) return flag(base + "/../removable");
  return flag(base + "/removable");
}

// The path itself resolved, or else its nearest existing folder.
Result<std::string> resolveNearest(const std::string& path) {
  std::filesystem::path p(path);
  for (;;) {
    char real[PATH_MAX];
    if (::realpath(p.c_str(), real)) return std::string(real);
    if (p.empty() || p == p.parent_path()) return SysError("resolve", path, ENOENT);
    p = p.parent_path();
  }
}

}  // namespace

VolumeKind VolumeFromMounts(const std::string& mountinfo, const std::string& resolved,
                            const std::function<bool(const std::string& device)>& removable) {
  std::istringstream in(mountinfo);
  std::string line, bestMount, bestType, bestDevice;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    std::string mount = unescape(fields[4]);
    if (!holds(mount, resolved)) continue;
    // A later mount on the same point hides the earlier one.
    if (!found || mount.size() >= bestMount.size()) {
      found = true;
      bestMount = mount;
      bestType = fields[dash + 1];
      bestDevice = fields[2];
    }
  }
  if (!found) return VolumeKind::Fixed;
  for (std::string_view t : kNetworkTypes) {
    if (bestType == t) return VolumeKind::Network;
  }
  for (std::string_view t : kMemoryTypes) {
    if (bestType == t) return VolumeKind::Memory;
  }
  if (bestDevice.rfind("0:", 0) != 0 && removable && removable(bestDevice)) return VolumeKind::Removable;
  return VolumeKind::Fixed;
}

Result<VolumeKind> VolumeOf(const std::string& path) {
  VolumeSeam seam;
  {
    std::lock_guard<std::mutex> lk(seamMu);
    seam = volumeSeam;
  }
  if (seam) {
    if (auto k = seam(path)) return *k;
  }
  QM_ASSIGN_OR_RETURN(std::string resolved, resolveNearest(path));
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream table;
  table << in.rdbuf();
  return VolumeFromMounts(table.str(), resolved, sysRemovable);
}

void SetVolumeSeam(VolumeSeam seam) {
  std::lock_guard<std::mutex> lk(seamMu);
  volumeSeam = std::move(seam);
}

}  // namespace qm::platform
