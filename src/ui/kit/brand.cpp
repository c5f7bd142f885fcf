#include "ui/kit/brand.h"

#include <imgui.h>

#include "logo/raster.h"

namespace qm::ui {

MarkCache::MarkCache(Source source) : source_(std::move(source)) {}

MarkCache& MarkCache::Shared() {
  static MarkCache cache;
  return cache;
}

std::shared_ptr<Image> MarkCache::At(int px) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pictures_.find(px);
  if (it != pictures_.end()) return it->second;
  std::shared_ptr<Image> pic;
  const Result<logo::Logo>& mark = source_();
  if (mark.ok()) {
    auto drawn = logo::Raster(mark->WithBacking(), px, mark->Size);
    ++rasterised_;
    if (drawn.ok()) pic = Image::New(px, px, std::move(drawn->RGBA), Image::Filter::Nearest);
  }
  // A size that cannot be drawn is not tried again either.
  pictures_.emplace(px, pic);
  return pic;
}

int MarkCache::Rasterised() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rasterised_;
}

Dims logoMark(const Ctx& ctx, float sizeDp, MarkCache& cache) {
  const int px = ctx.Dp(sizeDp);
  const Point square{px, px};
  if (!ctx.drawing() || px <= 0) return {square, 0};
  std::shared_ptr<Image> pic = cache.At(px);
  Node n;
  n.kind = "icon";
  n.text = "brand mark";
  n.rect = ctx.Area(square);
  if (!pic) n.role = "not drawn";
  ctx.Record(n);
  if (pic) {
    // Painted whole at the origin; only what lies within the square shows.
    ImDrawList* dl = ctx.DrawList();
    dl->PushClipRect(ImVec2(float(n.rect.min.x), float(n.rect.min.y)), ImVec2(float(n.rect.max.x), float(n.rect.max.y)),
                     true);
    Ctx at = ctx;
    at.cs = Constraints::Exact(square);
    image(at, pic, square);
    dl->PopClipRect();
  }
  return {square, 0};
}

Dims brandHeader(const Ctx& ctx, const Theme& th, std::string_view subtitle, MarkCache& cache) {
  Label name = label(th, pal().Text(), "Quillomar", 22);
  name.font.weight = Weight::SemiBold;
  Label sub = label(th, pal().Muted(), std::string(subtitle), 13);
  return Row(Align::Middle).Layout(
      ctx, {Rigid([&](const Ctx& c) { return logoMark(c, 44, cache); }), Rigid(hspace(12)), Flexed(1, [&](const Ctx& c) {
              return Column().Layout(c, {Rigid(name), Rigid(vspace(2)), Rigid(sub)});
            })});
}

}  // namespace qm::ui
