#include "ui/session/preview_store.h"

#include <stb/stb_image_resize.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/file_write.h"

namespace qm::ui {

namespace {

// Every missing folder of `dir` made with 0700.
Error makeDirs(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path at;
  for (const auto& part : p) {
    at /= part;
    if (at.empty() || at == at.root_path()) continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", at.string(), errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
  return {};
}

// The JPEG file as RGBA, or nothing.
std::shared_ptr<Image> decode(const std::vector<unsigned char>& jpeg) {
  tjhandle d = tjInitDecompress();
  if (!d) return nullptr;
  int w = 0, h = 0, sub = 0, cs = 0;
  std::shared_ptr<Image> out;
  if (tjDecompressHeader3(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs) == 0 && w > 0 &&
      h > 0 && viewer::PictureFits(w, h)) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    if (tjDecompress2(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()), px.data(), w, w * 4, h, TJPF_RGBA,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0) {
      out = Image::New(w, h, std::move(px));
    }
  }
  tjDestroy(d);
  return out;
}

WallTime mtime(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

PreviewStore::PreviewStore(std::string dir, const Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

PreviewStore::~PreviewStore() { loads_.Wait(); }

void PreviewStore::OnChange(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  changed_ = std::move(fn);
}

std::string PreviewStore::path(const std::string& id) const {
  std::string name;
  for (char c : id) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) name += c;
  }
  if (name.empty()) name = "unknown";
  return (std::filesystem::path(dir_) / (name + ".jpg")).string();
}

Preview PreviewStore::Get(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto [it, added] = items_.try_emplace(id);
  if (added) {
    it->second.loading = true;
    if (!loads_.Go([this, id] { load(id); })) {
      items_.erase(it);  // no task to load it: the next Get tries again
      return {};
    }
  }
  const Item& e = it->second;
  return {e.op, e.size, e.seen, e.ok};
}

void PreviewStore::load(const std::string& id) {
  const std::string file = path(id);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    set(id, nullptr, WallTime{});
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    set(id, nullptr, WallTime{});
    return;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  set(id, decode(bytes), mtime(st));
}

void PreviewStore::set(const std::string& id, std::shared_ptr<Image> pic, WallTime t) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Item& e = items_[id];
    e.loading = false;
    if (pic) {
      e.size = pic->Size();
      e.op = std::move(pic);
      e.seen = t;
      e.ok = true;
    }
    fn = changed_;
  }
  if (fn) fn();
}

Error PreviewStore::Save(const std::string& id, const viewer::Picture& pic) {
  if (pic.W <= 0 || pic.H <= 0 || pic.Pix.size() < size_t(pic.W) * size_t(pic.H) * 4) return {};
  int tw = pic.W, th = pic.H;
  if (pic.W > kPreviewWidth) {
    tw = kPreviewWidth;
    th = std::max(1, int(int64_t(pic.H) * kPreviewWidth / pic.W));
  }
  std::vector<uint8_t> scaled(size_t(tw) * size_t(th) * 4);
  if (!stbir_resize_uint8_generic(pic.Pix.data(), pic.W, pic.H, pic.W * 4, scaled.data(), tw, th, tw * 4, 4, 3, 0,
                                  STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
    return Error::New("preview: the picture could not be scaled");
  }

  tjhandle c = tjInitCompress();
  if (!c) return Error::New("preview: no JPEG encoder");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(c, scaled.data(), tw, tw * 4, th, TJPF_RGBA, &jpeg, &size, TJSAMP_420, kPreviewQuality, 0);
  Error err;
  if (rc != 0) err = Error::New(Format("preview: the picture could not be encoded: %s", tjGetErrorStr2(c)));
  tjDestroy(c);
  if (err) {
    tjFree(jpeg);
    return err;
  }
  std::vector<unsigned char> bytes(jpeg, jpeg + size);
  tjFree(jpeg);

  if (Error e = makeDirs(dir_)) return e;
  if (Error e = platform::WriteFileAtomic(path(id), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0600)) {
    return e;
  }
  set(id, Image::New(tw, th, std::move(scaled)), clock_.WallNow());
  return {};
}

void PreviewStore::Remove(const std::string& id) {
  ::unlink(path(id).c_str());
  std::lock_guard<std::mutex> lk(mu_);
  items_.erase(id);
}

std::string ago(WallTime t, WallTime now) {
  using namespace std::chrono;
  const auto d = now - t;
  const double minutes = duration<double, std::ratio<60>>(d).count();
  const double hours = duration<double, std::ratio<3600>>(d).count();
  if (d < seconds(90)) return "just now";
  if (d < std::chrono::hours(1)) return Format("%d minutes ago", int64_t(std::trunc(minutes + 0.5)));
  if (d < std::chrono::minutes(90)) return "an hour ago";
  if (d < std::chrono::hours(24)) return Format("%d hours ago", int64_t(std::trunc(hours + 0.5)));
  if (d < std::chrono::hours(48)) return "yesterday";
  if (d >= std::chrono::hours(24 * 30)) {
    std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return Format("on %d %s %d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
  }
  return Format("%d days ago", int64_t(std::trunc(hours / 24)));
}

}  // namespace qm::ui
