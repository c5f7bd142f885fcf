#include "files/parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "files/names.h"

namespace qm::files {

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandom = 8;
constexpr std::string_view kSuffix = ".part";

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Takes over `fd`, an open folder `depth` folders below where the sweep began.
void sweepAt(int fd, size_t depth, std::chrono::system_clock::time_point cutoff, const Waitable& stop) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const uid_t me = ::geteuid();
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(d)) {
    if (stop.Ready()) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The longest received name puts its file kMaxElements - 1 folders down.
      if (depth + 1 < kMaxElements) folders.emplace_back(n);
    } else if (S_ISREG(st.st_mode) && st.st_uid == me && mtimeOf(st) < cutoff && isPartName(n)) {
      ::unlinkat(fd, e->d_name, 0);
    }
  }
  for (const auto& f : folders) {
    if (stop.Ready()) break;
    int sub = ::openat(fd, f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) sweepAt(sub, depth + 1, cutoff, stop);
  }
  ::closedir(d);
}

}  // namespace

std::string partName(std::string_view name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(name);
  s += '.';
  for (size_t i = 0; i < kRandom; ++i) s += kLetters[rng() % kLetters.size()];
  s += kSuffix;
  return s;
}

bool isPartName(std::string_view name) {
  const size_t tail = 1 + kRandom + kSuffix.size();
  if (name.size() <= tail || !name.ends_with(kSuffix)) return false;
  std::string_view mid = name.substr(name.size() - tail, 1 + kRandom);
  return mid[0] == '.' && mid.find_first_not_of(kLetters, 1) == std::string_view::npos;
}

void sweepParts(const std::string& dir, std::chrono::system_clock::time_point cutoff, const Waitable& stop) {
  // The folder itself may be a link (a Downloads folder kept on another disk); nothing below it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) sweepAt(fd, 0, cutoff, stop);
}

}  // namespace qm::files
