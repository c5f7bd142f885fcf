// Test support: a real unprivileged user for tests of acting as another user.
#pragma once

#include <string>

namespace qm::test {

// The name of the unprivileged test user (EnsureTestUser), created when missing; empty when the tests
// do not run as root (and so can neither create it nor act as it).
std::string UnprivilegedUser();

}  // namespace qm::test
