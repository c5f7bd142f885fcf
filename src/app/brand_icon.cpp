#include "app/brand_icon.h"

#include <stb/stb_image_write.h>

#include "base/format.h"
#include "logo/logo.h"
#include "logo/raster.h"

namespace qm::app {

namespace {

void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

}  // namespace

Result<std::string> brandIconPNG(int px) {
  const Result<logo::Logo>& mark = logo::Get();
  if (!mark.ok()) return mark.error();
  const std::vector<logo::Shape> shapes = mark->WithBacking();
  QM_ASSIGN_OR_RETURN(logo::Picture pic, logo::Raster(shapes, px, mark->Size));
  std::string png;
  if (!stbi_write_png_to_func(append, &png, pic.Px, pic.Px, 4, pic.RGBA.data(), pic.Px * 4)) {
    return Errorf("the icon of %d pixels could not be made", px);
  }
  return png;
}

}  // namespace qm::app
