#include "support/test_user.h"

#include <pwd.h>
#include <unistd.h>

#include "support/process.h"

namespace qm::test {

std::string UnprivilegedUser() {
  const char* name = "qmfiles";
  if (geteuid() != 0) return "";
  if (!getpwnam(name)) {
    // Several test binaries may get here at once; the loser's useradd fails, the user exists.
    RunProgram({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name});
  }
  return getpwnam(name) ? name : "";
}

}  // namespace qm::test
