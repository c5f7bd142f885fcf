// The brand mark's reader on any bytes, and what it reads drawn small: a refusal is a "logo: "
// text, a logo has only opaque fills and a square size, and its picture has the size asked
// for with nothing but covered pixels coloured.
#include <cmath>
#include <string>

#include "fuzz/support.h"
#include "logo/logo.h"
#include "logo/raster.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = logo::Parse(std::span(data, size));
  if (!got.ok()) {
    QM_FUZZ_CHECK(got.error().Message().starts_with("logo: "));
    return 0;
  }
  QM_FUZZ_CHECK(std::isfinite(got->Size) && got->Size > 0);
  QM_FUZZ_CHECK(!got->Shapes.empty());
  for (const logo::Shape& s : got->Shapes) {
    QM_FUZZ_CHECK(s.Fill.A == 255);
    for (const logo::Seg& seg : s.Path) {
      QM_FUZZ_CHECK(seg.Verb <= logo::VerbClose);
      for (const logo::Point& p : seg.P) QM_FUZZ_CHECK(std::isfinite(p.X) && std::isfinite(p.Y));
    }
  }
  const int px = 1 + (size ? data[size - 1] % 24 : 0);
  auto pic = logo::Raster(got->WithBacking(), px, got->Size);
  if (!pic.ok()) {
    // Only a backing disc beyond the float range, or more work than the picture allows.
    const std::string& m = pic.error().Message();
    QM_FUZZ_CHECK(m.starts_with("logo: shape 0 ") ||
                  m == "logo: the shapes take more work than a picture of " + std::to_string(px) + " pixels allows");
    return 0;
  }
  QM_FUZZ_CHECK(pic->Px == px && pic->RGBA.size() == size_t(px) * px * 4);
  for (size_t i = 0; i < pic->RGBA.size(); i += 4) {
    if (pic->RGBA[i + 3] == 0) QM_FUZZ_CHECK(pic->RGBA[i] == 0 && pic->RGBA[i + 1] == 0 && pic->RGBA[i + 2] == 0);
  }
  return 0;
}
