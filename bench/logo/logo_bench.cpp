// The brand mark's rasteriser beside librsvg drawing the same document at the same sizes, in
// turns within one run: the mark's window size (44 dp at scale 1 and 1.5) and the largest
// picture the tests look at.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdio>

#include "common/made.h"
#include "common/timing.h"
#include "logo/logo.h"
#include "logo/raster.h"

using namespace qm;

int main() {
  const logo::Logo mark = bench::Made(logo::Get(), "the embedded mark");
  const std::vector<logo::Shape> backed = mark.WithBacking();
  const std::string_view doc = logo::Embedded();

  GError* gerr = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(doc.data()), doc.size(), &gerr);
  if (!handle) {
    std::fprintf(stderr, "librsvg cannot read the mark: %s\n", gerr ? gerr->message : "?");
    return 1;
  }

  std::printf("brand mark (%zu shapes, %zu bytes of SVG): our Raster against librsvg %s with cairo %s\n",
              mark.Shapes.size(), doc.size(), LIBRSVG_VERSION, cairo_version_string());
  for (int px : {44, 66, 256}) {
    bool failed = false;
    auto both = bench::MeasurePaired(
        200,
        [&] { failed |= !logo::Raster(mark.Shapes, px, mark.Size).ok(); },
        [&] {
          cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px, px);
          cairo_t* cr = cairo_create(s);
          RsvgRectangle viewport{0, 0, double(px), double(px)};
          failed |= !rsvg_handle_render_document(handle, cr, &viewport, nullptr);
          cairo_surface_flush(s);
          cairo_destroy(cr);
          cairo_surface_destroy(s);
        });
    auto backing = bench::Measure(200, [&] { failed |= !logo::Raster(backed, px, mark.Size).ok(); });
    if (failed) {
      std::fprintf(stderr, "a rendering at %d px failed\n", px);
      return 1;
    }
    std::printf("%d px (%d x %d samples a pixel)\n", px, logo::SamplesPerPixel(px), logo::SamplesPerPixel(px));
    bench::Print("  Raster, the document's shapes (ours)", both.a);
    bench::Print("  librsvg, the same document", both.b);
    std::printf("  ratio ours / librsvg (median of the turns): %.2f\n", both.medianRatio);
    bench::Print("  Raster with the backing disc (what the mark cache makes)", backing);
  }
  g_object_unref(handle);
  return 0;
}
