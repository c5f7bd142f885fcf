#include "base/syserror.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace qm {

Error SysError(std::string_view op, std::string_view path, int code) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(code);
  return Error::WithValue(Errno{code}, std::move(msg));
}

int ErrnoOf(const Error& e) {
  const Errno* n = e.As<Errno>();
  return n ? n->code : 0;
}

bool IsPermissionError(const Error& e) {
  int c = ErrnoOf(e);
  return c == EACCES || c == EPERM;
}

bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

}  // namespace qm
