#include "support/test_user.h"

#include "support/testuser.h"

namespace qm::test {

std::string UnprivilegedUser() {
  std::string why;
  auto u = EnsureTestUser(&why);
  return u ? u->name : "";
}

}  // namespace qm::test
