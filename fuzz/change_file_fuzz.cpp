// The change-request file, which an elevated run reads after a user wrote it. What reads as a
// change must be written as a file that reads back as the same change.
#include <fcntl.h>
#include <unistd.h>

#include "config/change.h"
#include "fuzz/support.h"

using namespace qm;
using namespace qm::config;

namespace {

void writeFile(const std::string& path, std::span<const uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  QM_FUZZ_CHECK(fd >= 0);
  QM_FUZZ_CHECK(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  ::close(fd);
}

}  // namespace

// The machine key that seals the password lives under the root: the one the seeds were sealed
// under when the test names it, so sealed passwords in the seeds open.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::OwnRoot("qm-fuzz-change");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::OwnRoot("qm-fuzz-change") + "/change.json";
  writeFile(path, {data, size});
  auto c = ReadChange(path);
  if (!c.ok()) return 0;
  QM_FUZZ_CHECK(!c->Validate());
  auto text = EncodeChange(*c);
  QM_FUZZ_CHECK(text.ok());
  writeFile(path, AsBytes(*text));
  auto again = ReadChange(path);
  QM_FUZZ_CHECK(again.ok());
  QM_FUZZ_CHECK(again->Password == c->Password && again->AllowInput == c->AllowInput);
  return 0;
}
