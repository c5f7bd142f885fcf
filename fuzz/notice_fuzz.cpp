// The release notice as the web site serves it (anything a hostile site or a proxy could send),
// checked with a fixed key. What verifies passes the manifest's checks, announces a version that
// is not newer than itself, and verifies the same once signed again.
#include "fuzz/release_key.h"
#include "fuzz/support.h"
#include "release/release.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = release::Verify(fuzz::ReleaseKey(), AsText({data, size}));
  if (!m.ok()) return 0;
  QM_FUZZ_CHECK(!release::check(*m));
  QM_FUZZ_CHECK(release::IsVersion(m->Version));
  QM_FUZZ_CHECK(!release::Newer(m->Version, m->Version));
  QM_FUZZ_CHECK(m->Size > 0);
  auto again = release::SignNotice(fuzz::ReleaseSeed(), *m);
  if (m->Size > release::kMaxInstaller) {
    QM_FUZZ_CHECK(!again.ok());
    return 0;
  }
  QM_FUZZ_CHECK(again.ok());
  auto back = release::Verify(fuzz::ReleaseKey(), *again);
  QM_FUZZ_CHECK(back.ok());
  QM_FUZZ_CHECK(*back == *m);
  return 0;
}
