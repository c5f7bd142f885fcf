// The brand mark as a picture and the brand header (the mark, the product name and a subtitle)
// that the main window's side column and the installer and uninstaller pages begin with.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "logo/logo.h"
#include "ui/kit/image.h"
#include "ui/kit/widgets.h"

namespace qm::ui {

// Pictures of the mark by their side in whole device pixels. A size is rasterised on its first
// use, with the white disc behind the artwork, and kept for good: windows at other scales get
// entries of their own, later frames only paint. The lock is held while a picture is made, so
// two windows asking for a size at the same moment make it once.
class MarkCache {
 public:
  using Source = std::function<const Result<logo::Logo>&()>;
  // The mark comes from `source` (the embedded document by default).
  explicit MarkCache(Source source = logo::Get);

  // The one table of the process, shared by every window.
  static MarkCache& Shared();

  // The picture of px x px; null when the mark cannot be read or drawn at that size.
  std::shared_ptr<Image> At(int px);
  // How many pictures have been rasterised.
  int Rasterised() const;

 private:
  Source source_;
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Image>> pictures_;
  int rasterised_ = 0;
};

// The mark in a square of sizeDp (converted to whole pixels), one picture pixel per device
// pixel. When the mark cannot be read nothing is drawn, but the square is still taken.
Dims logoMark(const Ctx& ctx, float sizeDp, MarkCache& cache = MarkCache::Shared());

// A row, centred vertically: the mark at 44 dp, 12 dp, then a column with the product name
// (22 sp, SemiBold, Text), 2 dp and `subtitle` (13 sp, the theme's weight, Muted), which wraps
// within the width beside the mark. Callers give the subtitle of their window.
Dims brandHeader(const Ctx& ctx, const Theme& th, std::string_view subtitle, MarkCache& cache = MarkCache::Shared());

}  // namespace qm::ui
