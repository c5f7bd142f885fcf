// Test support: a real unprivileged account, and running test code as that account, for the
// checks of what another user can and cannot do. Needs root; tests skip without it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace qm::test {

struct TestUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// The account "qmtest", created (without a home folder or login shell) when it is missing.
// Nothing, with `why` filled, when this process is not root or the account cannot be made.
std::optional<TestUser> EnsureTestUser(std::string* why);
// That account's name, made when missing; empty when this process is not root (and so can
// neither make the account nor act as it) or the account cannot be made.
std::string UnprivilegedUser();

// Runs `fn` in a forked child whose real, effective and saved user and group ids are the user's
// (supplementary groups dropped). Gives `fn`'s result as the child's exit status, 128 + signal
// when it was killed, or 125 when the ids could not be changed. The caller must have no other
// threads that `fn` depends on.
int RunAsUser(const TestUser& user, const std::function<int()>& fn);

// RunAsUser for a function that reports a text: gives that text, or "(the child failed: N)".
std::string AsUser(const TestUser& user, const std::function<std::string()>& fn);

// Prepares a QUILLOMAR_ROOT folder for the user: every folder from `root` up to the system
// temporary folder becomes traversable, and `root`/home/<name> exists and belongs to the user.
void MakeUserHome(const std::string& root, const TestUser& user);

}  // namespace qm::test
