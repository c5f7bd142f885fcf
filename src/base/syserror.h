// Errors from system calls: "op path: reason", carrying the errno so callers can tell a
// refusal for lack of rights from other failures through any wrapping.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qm {

struct Errno {
  int code = 0;
};

// "op path: strerror(code)" (or "op: ..." when path is empty).
Error SysError(std::string_view op, std::string_view path, int code);

// The errno carried by `e` or its causes, 0 when none.
int ErrnoOf(const Error& e);

// EACCES or EPERM anywhere in the chain.
bool IsPermissionError(const Error& e);
bool IsNotExist(const Error& e);

}  // namespace qm
