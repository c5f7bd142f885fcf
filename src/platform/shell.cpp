#include "platform/shell.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/file_write.h"
#include "platform/process.h"

namespace qm::platform {

namespace {

std::mutex seamMu;
ShellOpener opener;
PickerHandler picker;

void desktopOpen(const std::string& target) {
  // The desktop's opener decides what program shows the target; it is not waited for.
  SpawnOptions o;
  o.argv = {"/usr/bin/xdg-open", target};
  o.newSession = true;
  if (auto p = Process::Spawn(o); p.ok()) ReapInBackground(std::move(*p));
}

void shellOpen(const std::string& verb, const std::string& target) {
  ShellOpener o;
  {
    std::lock_guard<std::mutex> lk(seamMu);
    o = opener;
  }
  if (o) {
    o(verb, target);
  } else {
    desktopOpen(target);
  }
}

std::optional<std::vector<std::string>> ask(const PickerRequest& r) {
  PickerHandler h;
  {
    std::lock_guard<std::mutex> lk(seamMu);
    h = picker;
  }
  if (!h) return std::nullopt;
  return h(r);
}

bool isFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void openURL(const std::string& address) {
  if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) return;
  shellOpen("open", address);
}

void showFolder(const std::string& path) {
  if (path.empty() || !isFolder(path)) return;
  shellOpen("explore", path);
}

void SetShellOpener(ShellOpener o) {
  std::lock_guard<std::mutex> lk(seamMu);
  opener = std::move(o);
}

HeldFile::HeldFile(int fd, std::string source)
    : fd_(fd), source_(std::move(source)), path_("/proc/self/fd/" + std::to_string(fd)) {}

HeldFile::~HeldFile() { close(fd_); }

Result<std::unique_ptr<HeldFile>> holdFile(const std::string& path) {
  int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return SysError("open", path, errno);
  struct stat st{};
  if (fstat(src, &st) != 0) {
    int code = errno;
    close(src);
    return SysError("stat", path, code);
  }
  if (!S_ISREG(st.st_mode)) {
    close(src);
    return Errorf("hold %s: not a regular file", path);
  }
  int fd = memfd_create(std::filesystem::path(path).filename().c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    int code = errno;
    close(src);
    return SysError("memfd_create", path, code);
  }
  Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = SysError("read", path, errno);
    if (n <= 0) break;
    err = WriteAll(fd, buf, size_t(n), path);
    if (err) break;
  }
  close(src);
  if (!err && (fchmod(fd, st.st_mode & 0755) != 0 ||
               fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)) {
    err = SysError("seal", path, errno);
  }
  if (err) {
    close(fd);
    return err;
  }
  return std::unique_ptr<HeldFile>(new HeldFile(fd, path));
}

void SetPickerHandler(PickerHandler h) {
  std::lock_guard<std::mutex> lk(seamMu);
  picker = std::move(h);
}

std::pair<std::string, bool> browseFolder(const std::string& title, const std::string& startPath) {
  PickerRequest r;
  r.folders = true;
  r.title = title;
  // The nearest existing folder; the root alone leaves the dialog at its default.
  std::filesystem::path p(startPath);
  while (!p.empty() && p != p.parent_path() && !isFolder(p.string())) p = p.parent_path();
  if (!p.empty() && p != p.parent_path()) r.startFolder = p.string();
  auto chosen = ask(r);
  if (!chosen || chosen->empty() || (*chosen)[0].empty()) return {"", false};
  return {(*chosen)[0], true};
}

std::vector<std::string> pickFiles(const std::string& title) {
  PickerRequest r;
  r.title = title;
  r.okLabel = "Send";
  auto chosen = ask(r);
  if (!chosen) return {};
  // The dialog takes only files that exist.
  std::vector<std::string> out;
  for (const auto& f : *chosen) {
    struct stat st{};
    if (::stat(f.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out.push_back(f);
  }
  return out;
}

}  // namespace qm::platform
