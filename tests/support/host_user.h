// Test support: the user a host run as root does file work for. Inline, since the support
// library does not link the platform package; the tests that use it do.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/folders.h"
#include "platform/session_user.h"
#include "support/testuser.h"

namespace qm::test {

// Makes the unprivileged test user the one signed in at the seat, with a home under `root`,
// and gives that user; without one (not root) gives the user running the test.
inline Result<platform::User> SeatUserForHost(const std::string& root) {
  std::string why;
  auto user = EnsureTestUser(&why);
  if (!user) return platform::CurrentUser();
  MakeUserHome(root, *user);
  if (Error e = platform::SetSignedInUser(user->uid)) return e;
  return platform::LookupUser(user->uid);
}

}  // namespace qm::test
