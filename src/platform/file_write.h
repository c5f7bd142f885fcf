// Files whole: all of a descriptor read, all of a buffer written to one, and a file written whole
// under its name. Every write of the program goes through these, so a signal, a short write or
// a crash is met one way; so does every read of a file to its end.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::platform {

// Writes all of `data` to `fd`, again after a signal or a short write. A failure is
// "write PATH: reason", `path` naming the file (empty: none).
Error WriteAll(int fd, std::string_view data, std::string_view path);
inline Error WriteAll(int fd, const void* data, size_t n, std::string_view path) {
  return WriteAll(fd, std::string_view(static_cast<const char*>(data), n), path);
}

// Appends what `fd` holds, from where it stands to its end or to `limit` bytes, to `out`, again
// after a signal. A failure is "read PATH: reason" (`path` as for WriteAll), and `out` keeps
// what came before it.
Error ReadAll(int fd, std::string* out, std::string_view path, size_t limit = SIZE_MAX);

// How WriteFileAtomic writes.
struct AtomicWrite {
  // The file is on the disk before it takes the name, and the name after, so a crash leaves the
  // old file or the new one. Off only for a file that is written again and again and is worth
  // nothing after a crash (a test's layout dump, the toolkit's cache of font sizes).
  bool durable = true;
  // The new file replaces one of that name. Off, it takes the name only where nothing has it: of
  // several processes that write at once the first one wins and the others keep its file, which
  // is no failure.
  bool replace = true;
  // When given, filled with the status of the file written (the settings store's stamp).
  struct stat* written = nullptr;
};

// Writes `data` to a new file beside `path` (never through a link) with the permissions `mode`
// (exact, whatever the umask) and gives it the name, so that a reader sees the old file or the
// new one, never a part. A link of that name is replaced, not followed. On failure the old file
// stays as it was and no temporary file is left.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const AtomicWrite& how = {});
// The same for the entry `name` of the folder open as `dirFd`, which `folder` names in the
// failures' texts: whatever happens to that folder's path meanwhile, the file is written there.
Error WriteFileAtomicAt(int dirFd, const std::string& folder, const std::string& name, std::string_view data,
                        mode_t mode, const AtomicWrite& how = {});

}  // namespace qm::platform
