#include "logo/logo.h"

// The brand mark's document, put into the program at build time (see CMakeLists.txt).
extern "C" const char qm_logo_mark_begin[];
extern "C" const char qm_logo_mark_end[];

namespace qm::logo {

std::string_view Embedded() { return {qm_logo_mark_begin, size_t(qm_logo_mark_end - qm_logo_mark_begin)}; }

const Result<Logo>& Get() {
  // A function-local static is made exactly once, however many tasks ask at the same time; the
  // others wait for it. A refusal is kept for good like a logo.
  static const Result<Logo> parsed = Parse(Embedded());
  return parsed;
}

}  // namespace qm::logo
