// The change-request file, which an elevated run reads after a user wrote it. What reads as a
// change must be written as a file that reads back as the same change.
#include <fcntl.h>
#include <stdlib.h>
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

// A file of this input's own under the root: fuzzing jobs run side by side under one root (the
// seeds' keys), and a shared name would let one job read back another's input.
struct InputFile {
  std::string path;
  InputFile() : path(fuzz::OwnRoot("qm-fuzz-change") + "/change-XXXXXX") {
    int fd = ::mkstemp(path.data());
    QM_FUZZ_CHECK(fd >= 0);
    ::close(fd);
  }
  ~InputFile() { ::unlink(path.c_str()); }
};

}  // namespace

// The machine key that seals the password lives under the root: the one the seeds were sealed
// under when the test names it, so sealed passwords in the seeds open.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::OwnRoot("qm-fuzz-change");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const InputFile file;
  writeFile(file.path, {data, size});
  auto c = ReadChange(file.path);
  if (!c.ok()) return 0;
  QM_FUZZ_CHECK(!c->Validate());
  auto text = EncodeChange(*c);
  QM_FUZZ_CHECK(text.ok());
  writeFile(file.path, AsBytes(*text));
  auto again = ReadChange(file.path);
  QM_FUZZ_CHECK(again.ok());
  QM_FUZZ_CHECK(again->Password == c->Password && again->AllowInput == c->AllowInput);
  return 0;
}
