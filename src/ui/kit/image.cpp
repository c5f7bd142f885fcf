#include "ui/kit/image.h"

#include <GL/gl.h>
#include <imgui.h>

#include <algorithm>

#include "base/format.h"
#include "ui/kit/frame.h"

namespace qm::ui {

namespace {

// Beyond this many logged rectangles the oldest go, and textures that old are uploaded whole.
constexpr size_t kMaxLog = 2048;

Rect clip(Rect r, int w, int h) {
  r.min.x = std::clamp(r.min.x, 0, w);
  r.min.y = std::clamp(r.min.y, 0, h);
  r.max.x = std::clamp(r.max.x, r.min.x, w);
  r.max.y = std::clamp(r.max.y, r.min.y, h);
  return r;
}

}  // namespace

std::shared_ptr<Image> Image::New(int w, int h, std::vector<uint8_t> rgba, Filter filter) {
  std::shared_ptr<Image> img(new Image());
  img->filter_ = filter;
  img->set(w, h, std::move(rgba));
  return img;
}

void Image::set(int w, int h, std::vector<uint8_t> rgba) {
  w_ = std::max(0, w);
  h_ = std::max(0, h);
  rgba.resize(size_t(w_) * size_t(h_) * 4, 0);
  pix_ = std::move(rgba);
}

Point Image::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {w_, h_};
}

void Image::Replace(int w, int h, std::vector<uint8_t> rgba) {
  std::lock_guard<std::mutex> lk(mu_);
  if (lend_) return;
  set(w, h, std::move(rgba));
  ++version_;
  logBase_ = version_;
  log_.clear();
}

std::shared_ptr<Image> Image::Lent(Lender lend, Filter filter) {
  std::shared_ptr<Image> img(new Image());
  img->filter_ = filter;
  img->lend_ = std::move(lend);
  return img;
}

void Image::Changed(Point size, const std::vector<Rect>& rects) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!lend_) return;
  if (size.x != w_ || size.y != h_) {
    w_ = std::max(0, size.x);
    h_ = std::max(0, size.y);
    ++version_;
    logBase_ = version_;
    log_.clear();
    return;
  }
  if (rects.empty()) return;  // nothing changed: the textures stay as they are
  ++version_;
  logChanged(rects);
}

void Image::logChanged(const std::vector<Rect>& rects) {
  for (const Rect& given : rects) {
    Rect r = clip(given, w_, h_);
    if (r.W() > 0 && r.H() > 0) log_.emplace_back(version_, r);
  }
  trimLog();
}

void Image::view(const std::function<void(const uint8_t* rgba, Point size)>& read) const {
  if (lend_) {
    lend_(read);
  } else {
    read(pix_.data(), {w_, h_});
  }
}

void Image::trimLog() {
  while (log_.size() > kMaxLog) {
    logBase_ = std::max(logBase_, log_.front().first);
    log_.pop_front();
  }
}

void Image::Update(const uint8_t* src, size_t stride, const std::vector<Rect>& rects) {
  std::lock_guard<std::mutex> lk(mu_);
  if (lend_) return;
  ++version_;
  const size_t row = size_t(w_) * 4;
  for (const Rect& given : rects) {
    Rect r = clip(given, w_, h_);
    if (r.W() == 0 || r.H() == 0) continue;
    const size_t bytes = size_t(r.W()) * 4;
    for (int y = r.min.y; y < r.max.y; y++) {
      std::copy_n(src + size_t(y) * stride + size_t(r.min.x) * 4, bytes, pix_.data() + size_t(y) * row + size_t(r.min.x) * 4);
    }
  }
  logChanged(rects);
}

std::array<uint8_t, 4> Image::At(int x, int y) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::array<uint8_t, 4> px{0, 0, 0, 0};
  view([&](const uint8_t* rgba, Point size) {
    if (x < 0 || y < 0 || x >= size.x || y >= size.y) return;
    const uint8_t* p = rgba + (size_t(y) * size_t(size.x) + size_t(x)) * 4;
    px = {p[0], p[1], p[2], p[3]};
  });
  return px;
}

void Image::Read(const std::function<void(const uint8_t* rgba, Point size)>& read) const {
  std::lock_guard<std::mutex> lk(mu_);
  view(read);
}

Dims image(const Ctx& ctx, const std::shared_ptr<Image>& img, Point size, bool opaque) {
  size = ctx.cs.Constrain(size);
  if (!ctx.drawing() || !img || size.x <= 0 || size.y <= 0) return {size, 0};
  Point pic = img->Size();
  Node n;
  n.kind = "image";
  n.rect = ctx.Area(size);
  n.text = Format("%dx%d", pic.x, pic.y);
  ctx.Record(n);
  // Frames without a renderer (headless tests) have no textures: the node is all they get.
  if (ctx.frame && ctx.frame->texture) {
    if (unsigned tex = ctx.frame->texture(img)) {
      ImVec2 lo(float(ctx.origin.x), float(ctx.origin.y));
      ImVec2 hi(lo.x + float(size.x), lo.y + float(size.y));
      ImDrawList* dl = ctx.DrawList();
      if (opaque) dl->AddCallback([](const ImDrawList*, const ImDrawCmd*) { glDisable(GL_BLEND); }, nullptr);
      dl->AddImage(reinterpret_cast<ImTextureID>(uintptr_t(tex)), lo, hi);
      if (opaque) dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    }
  }
  return {size, 0};
}

Textures::~Textures() {
  for (auto& [key, e] : entries_) {
    if (e.tex) glDeleteTextures(1, &e.tex);
  }
}

unsigned Textures::Use(const std::shared_ptr<Image>& img) {
  if (!img) return 0;
  Entry& e = entries_[img.get()];
  if (e.img.lock() != img) {
    // New here, or an earlier image that lived at the same address.
    if (e.tex) glDeleteTextures(1, &e.tex);
    e = Entry{};
    e.img = img;
  }
  e.used = true;
  if (img->Size().x == 0 || img->Size().y == 0) return 0;
  if (!e.tex) {
    glGenTextures(1, &e.tex);
    if (!e.tex) return 0;
    glBindTexture(GL_TEXTURE_2D, e.tex);
    const GLint filter = img->filter_ == Image::Filter::Nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  return e.tex;
}

void Textures::Sync(const Image* skip) {
  for (auto& [key, e] : entries_) {
    if (!e.used || !e.tex || key == skip) continue;
    if (auto img = e.img.lock()) upload(e, *img);
  }
}

void Textures::upload(Entry& e, const Image& img) {
  std::lock_guard<std::mutex> lk(img.mu_);
  const int w = img.w_, h = img.h_;
  if (w == 0 || h == 0) return;
  if (e.version == img.version_ && e.w == w && e.h == h) return;
  img.view([&](const uint8_t* pix, Point size) {
    // A lent picture whose owner changed its size since telling the image: the owner's next
    // change brings the new size, and the texture waits for it.
    if (size.x != w || size.y != h) return;
    glBindTexture(GL_TEXTURE_2D, e.tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, w);
    // The log is in version order: what changed after this texture's version is at its end.
    auto from = std::partition_point(img.log_.begin(), img.log_.end(),
                                     [v = e.version](const auto& entry) { return entry.first <= v; });
    bool whole = e.w != w || e.h != h || e.version < img.logBase_;
    if (!whole) {
      // Rectangles changed again and again while the texture was not drawn can add up to more
      // than the picture: then one upload of the whole is less.
      uint64_t area = 0;
      for (auto it = from; it != img.log_.end(); ++it) area += uint64_t(it->second.W()) * uint64_t(it->second.H());
      whole = area >= uint64_t(w) * uint64_t(h);
    }
    if (whole && (e.w != w || e.h != h)) {
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
      glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pix);
      uploaded_ += uint64_t(w) * uint64_t(h);
      e.w = w;
      e.h = h;
    } else if (whole) {
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
      glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pix);
      uploaded_ += uint64_t(w) * uint64_t(h);
    } else {
      for (auto it = from; it != img.log_.end(); ++it) {
        const Rect& r = it->second;
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, r.min.x);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, r.min.y);
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.min.x, r.min.y, r.W(), r.H(), GL_RGBA, GL_UNSIGNED_BYTE, pix);
        uploaded_ += uint64_t(r.W()) * uint64_t(r.H());
      }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    e.version = img.version_;
  });
}

void Textures::EndFrame() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!e.used || e.img.expired()) {
      if (e.tex) glDeleteTextures(1, &e.tex);
      it = entries_.erase(it);
      continue;
    }
    e.used = false;
    ++it;
  }
  lastUploaded_ = uploaded_;
  uploaded_ = 0;
}

}  // namespace qm::ui
