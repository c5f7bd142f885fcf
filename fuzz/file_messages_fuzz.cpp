// The file-transfer messages as either side reads them: every reader over the input, and for
// what a reader takes, the builder's message must read back to the same values.
#include <algorithm>

#include "fuzz/support.h"
#include "proto/file_messages.h"

using namespace qm;
using namespace qm::proto;

namespace {

template <class T>
void jsonRoundTrip(Msg m, uint8_t t) {
  T v;
  if (!ParseJSON(m, &v)) return;
  T again;
  QM_FUZZ_CHECK(ParseJSON(JSON(t, v), &again));
  QM_FUZZ_CHECK(again == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Msg m(data, size);

  jsonRoundTrip<FileOffer>(m, type::FileOffer);
  jsonRoundTrip<FileSet>(m, type::FileSet);
  jsonRoundTrip<FileGet>(m, type::FileGet);

  uint32_t id = 0;
  std::string_view text;
  if (ParseFileID(m, &id, &text)) {
    QM_FUZZ_CHECK(text.size() == size - kFileHead);
    Bytes b = FileID(m[0], id, text);
    QM_FUZZ_CHECK(std::equal(b.begin(), b.end(), m.begin(), m.end()));
    if (m[0] == type::FileChunk) {
      Bytes c(m.begin(), m.end());
      PutFileData(c.data(), id);
      QM_FUZZ_CHECK(c == b);
    }
  }
  int64_t n = 0;
  if (ParseFileAck(m, &id, &n)) {
    uint32_t id2;
    int64_t n2;
    QM_FUZZ_CHECK(ParseFileAck(FileAck(id, n), &id2, &n2) && id2 == id && n2 == n);
  }
  uint8_t side = 0;
  std::string reason;
  if (ParseFileCancel(m, &side, &id, &reason)) {
    Bytes b = FileCancel(side, id, reason);
    QM_FUZZ_CHECK(b.size() == size && std::equal(b.begin() + 1, b.end(), m.begin() + 1));
  }
  (void)IsFile(m);
  return 0;
}
