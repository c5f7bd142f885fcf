// The pictures of saved computers' screens as they were last seen: one JPEG file per computer
// in a folder beside the per-user settings file, written by the session windows and shown on
// the main window's tiles, with a cache of decoded pictures as toolkit images.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/tasks.h"
#include "ui/kit/image.h"
#include "viewer/picture.h"

namespace qm::ui {

// Pictures are stored at most this wide, encoded with this JPEG quality.
inline constexpr int kPreviewWidth = 640;
inline constexpr int kPreviewQuality = 82;

// What Get answers.
struct Preview {
  std::shared_ptr<Image> op;  // the picture, with linear filtering
  Point size;
  WallTime seen{};  // when the picture was taken
  bool ok = false;  // a picture is present
};

class PreviewStore {
 public:
  // A store over `dir` with an empty cache and no change function. `clock` dates saved pictures.
  explicit PreviewStore(std::string dir, const Clock& clock = SystemClock());
  ~PreviewStore();  // waits for loads still running
  PreviewStore(const PreviewStore&) = delete;
  PreviewStore& operator=(const PreviewStore&) = delete;

  // Called (outside the store's lock) after a picture was loaded or saved; nothing clears it.
  void OnChange(std::function<void()> fn);
  // Never waits for the disk: the first call for an ID starts loading its picture and answers
  // that there is none; once loaded the change function is called.
  Preview Get(const std::string& id);
  // Stores a picture of the computer's screen: scaled to at most 640 wide, as a JPEG file that
  // replaces the older one whole. An empty picture is nothing to do.
  Error Save(const std::string& id, const viewer::Picture& pic);
  // Deletes the picture's file (a missing one is fine) and its cache entry.
  void Remove(const std::string& id);
  // The picture's file: the ID's ASCII letters and digits ("unknown" when none) and ".jpg".
  std::string path(const std::string& id) const;

 private:
  struct Item {
    bool loading = false;
    bool ok = false;
    std::shared_ptr<Image> op;
    Point size;
    WallTime seen{};
  };
  void load(const std::string& id);
  void set(const std::string& id, std::shared_ptr<Image> pic, WallTime t);

  const std::string dir_;
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Item> items_;
  std::function<void()> changed_;
  Tasks loads_;  // last: joined before the fields above go
};

inline std::shared_ptr<PreviewStore> NewPreviewStore(std::string dir) {
  return std::make_shared<PreviewStore>(std::move(dir));
}

// How long ago `t` was, in words ("just now", "5 minutes ago", "yesterday", "on 3 Mar 2025").
std::string ago(WallTime t, WallTime now);

}  // namespace qm::ui
